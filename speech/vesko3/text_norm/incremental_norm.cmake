# The incremental normalization stream. Included from the top level, so paths
# are relative to this file.
speech_component(vesko_incremental_norm VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incremental_norm.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       vesko_runtime_normalizer vesko_text_norm_util vesko_normalized_nbest alternates_util
       portable_fst_lattice
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/incremental_norm_engine_registrations.cc)

speech_test(vesko_incremental_norm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incremental_norm_test.cc
  DEPS vesko_incremental_norm vesko_frontend_base portable_core vesko_text_normalizers
       vesko_fst_testing
  LIBS ${FST_LIBRARY})

# The example recognizer with word lattices and the stream after its decoder,
# for the JVM test: written into build/examples/incremental_norm.
if(SPEECH_BUILD_TESTS)
  add_executable(incremental_norm_files_writer
                 ${CMAKE_CURRENT_LIST_DIR}/testing/incremental_norm_files_main.cc)
  speech_link_components(incremental_norm_files_writer speech_messages)
  set(INCREMENTAL_NORM_FILES_DIR ${CMAKE_BINARY_DIR}/examples/incremental_norm)
  add_custom_command(
    OUTPUT ${INCREMENTAL_NORM_FILES_DIR}/incremental_norm_recognizer.txt
    COMMAND incremental_norm_files_writer ${CMAKE_BINARY_DIR}/examples/words
            ${INCREMENTAL_NORM_FILES_DIR}
    DEPENDS incremental_norm_files_writer
            ${CMAKE_BINARY_DIR}/examples/words/example_recognizer.txt
    COMMENT "Writing the incremental normalization recognizer in ${INCREMENTAL_NORM_FILES_DIR}")
  add_custom_target(incremental_norm_files ALL
    DEPENDS ${INCREMENTAL_NORM_FILES_DIR}/incremental_norm_recognizer.txt)
  add_dependencies(incremental_norm_files example_models)
endif()

# The phone recognizer's incremental normalization: its stream
# "IncrementalNorm" around the session's incremental result, the
# normalized-hypothesis generator and its normalized n-best.
speech_component(vesko_incremental_result PHONE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/normalized_hypothesis_generator.cc
          ${CMAKE_CURRENT_LIST_DIR}/incremental_result.cc
          ${CMAKE_CURRENT_LIST_DIR}/incremental_norm_phone.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline vesko_logs
       vesko_runtime_normalizer vesko_text_norm_util decoder_alignment decoder_path_to_alignment
       decoder2_rescoring portable_fst_nbest portable_fst_lattice alternates_util
       vesko_normalized_nbest vesko_lattice_posterior_confidence_generator
  LIBS ${FST_LIBRARY} absl::strings)

speech_test(vesko_incremental_result_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/normalized_hypothesis_generator_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/incremental_result_test.cc
  DEPS vesko_incremental_result vesko_word_glue_normalizers vesko_text_normalizers
       vesko_frontend_base portable_core
  LIBS ${FST_LIBRARY}
  FLAVOUR phone)
