# Included from this directory's CMakeLists.txt; paths are relative to it.
# The search inspector that the decoder stream installs for tracing and
# debugging (the phone recognizer's reports the last frame and the
# allocator's figure).
speech_component(vesko_perf_inspector VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_inspector.cc
  DEPS base speech_messages vesko_logs vesko_tracer decoder2_inspectors
  LIBS absl::strings)

speech_test(vesko_perf_inspector_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perf_inspector_test.cc
  DEPS vesko_perf_inspector)

# The event filter streams and the recognition-event stream.
speech_component(vesko_event_streams VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_streams.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       vesko_logs)

speech_test(vesko_event_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_streams_test.cc
  DEPS vesko_event_streams vesko_frontend_base portable_core)

# The decoder stream ("Decoder2Stream", "Decoder", "IntegerDecoder") and its
# preliminary-result generator (the phone recognizer's can ignore flushes).
speech_component(vesko_decoder_stream VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_stream.cc
          ${CMAKE_CURRENT_LIST_DIR}/preliminary_result_generator.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       vesko_logs vesko_tracer vesko_frontend_base vesko_segmenter vesko_decoder_base
       vesko_perf_inspector
  LIBS absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/decoder_stream_engine_registrations.cc)

speech_test(vesko_preliminary_result_generator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preliminary_result_generator_test.cc
  DEPS vesko_decoder_stream decoder_score_cache
  LIBS ${FST_LIBRARY})

speech_test(vesko_decoder_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_stream_test.cc
  DEPS vesko_decoder_stream decoder_score_cache
  LIBS ${FST_LIBRARY} absl::strings)

# Writes the files of a two-word ("yes", "no") recognizer for the JVM test.
if(SPEECH_BUILD_TESTS)
  add_executable(yes_no_files_writer
                 ${CMAKE_CURRENT_LIST_DIR}/testing/yes_no_files_main.cc)
  speech_link_components(yes_no_files_writer acoustic_model_testing portable_fst_lattice)
  target_link_libraries(yes_no_files_writer PRIVATE ${FST_LIBRARY})
endif()

# What the phone recognizer's decoder, search, rescoring, normalizers and
# confidences do differently, in one phone binary.
speech_test(decoder_phone_variants_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_phone_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rescoring_lm_phone_test.cc
          ${CMAKE_SOURCE_DIR}/speech/decoder2/fst_search_phone_test.cc
          ${CMAKE_SOURCE_DIR}/speech/vesko3/text_norm/normalizers_phone_test.cc
          ${CMAKE_SOURCE_DIR}/speech/decoder/confidence/confidence_phone_test.cc
  DEPS vesko_decoder_stream vesko_fst_decoder vesko_perf_inspector decoder_score_cache
       vesko_rescoring_lm_factory vesko_rescoring_lms vesko_text_normalizers vesko_pipeline
       decoder_confidence_classifiers decoder_word_conf_features decoder2_fst_search
       decoder2_inspectors vesko_logs portable_core
  LIBS ${FST_LIBRARY} absl::strings
  FLAVOUR phone)
