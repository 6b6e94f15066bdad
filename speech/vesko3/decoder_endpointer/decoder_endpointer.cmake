# The decoder endpointer: its decision logic, the side-input reader threads
# and the stream that embeds the decoder stream. Included from the top level,
# so paths are relative to this file.
speech_component(vesko_decoder_endpointer_logic VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_endpointer.cc
  DEPS base speech_common speech_messages vesko_resource vesko_preamble_util hotword_normalizer
       vesko_runtime_normalizer
  LIBS ${RE2_LIBRARY} absl::strings)

speech_test(vesko_decoder_endpointer_logic_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_endpointer_test.cc
  DEPS vesko_decoder_endpointer_logic)

speech_component(vesko_decoder_endpointer_readers VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader.cc
  DEPS base speech_common speech_messages vesko_core vesko_pipeline vesko_frontend_base
       vesko_endpointer
  LIBS absl::strings absl::time)

speech_test(vesko_decoder_endpointer_readers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reader_test.cc
  DEPS vesko_decoder_endpointer_readers
  LABELS threads)

speech_component(vesko_decoder_endpointer_stream VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_endpointer_stream.cc
  DEPS base speech_common speech_messages vesko_core vesko_pipeline vesko_decoder_stream
       vesko_decoder_endpointer_logic vesko_decoder_endpointer_readers
  LIBS absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/decoder_endpointer_stream_engine_registrations.cc)

speech_test(vesko_decoder_endpointer_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_endpointer_stream_test.cc
  DEPS vesko_decoder_endpointer_stream decoder_score_cache
  LIBS ${FST_LIBRARY} absl::strings
  LABELS threads)
