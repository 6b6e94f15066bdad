# Included from this directory's CMakeLists.txt; paths are relative to it.
# Pass-through streams after the decoder: stability binning of partial
# results and semantic annotation.
speech_component(vesko_post_processing_streams VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stability_binner_stream.cc
          ${CMAKE_CURRENT_LIST_DIR}/semantic_transducer.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       decoder_stabilizer portable_fst_nbest portable_fst_string
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/post_processing_streams_engine_registrations.cc)

speech_test(vesko_post_processing_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stability_binner_stream_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/semantic_transducer_test.cc
  DEPS vesko_post_processing_streams vesko_frontend_base portable_core
  LIBS ${FST_LIBRARY})

# The example recognizer with both streams after its decoder, for the JVM
# test: written into build/examples/post_processing from the example model
# set.
if(SPEECH_BUILD_TESTS)
  add_executable(post_processing_files_writer
                 ${CMAKE_CURRENT_LIST_DIR}/testing/post_processing_files_main.cc)
  speech_link_components(post_processing_files_writer speech_messages portable_fst_lattice)
  target_link_libraries(post_processing_files_writer PRIVATE ${FST_LIBRARY})
  set(POST_PROCESSING_FILES_DIR ${CMAKE_BINARY_DIR}/examples/post_processing)
  add_custom_command(
    OUTPUT ${POST_PROCESSING_FILES_DIR}/post_processing_recognizer.txt
           ${POST_PROCESSING_FILES_DIR}/example_semantic.fst
           ${POST_PROCESSING_FILES_DIR}/example_semantic_symbols.txt
    COMMAND post_processing_files_writer ${CMAKE_BINARY_DIR}/examples/words
            ${POST_PROCESSING_FILES_DIR}
    DEPENDS post_processing_files_writer ${CMAKE_BINARY_DIR}/examples/words/example_recognizer.txt
            ${CMAKE_BINARY_DIR}/examples/words/example_words.txt
    COMMENT "Writing the post-processing example recognizer in ${POST_PROCESSING_FILES_DIR}")
  add_custom_target(post_processing_files ALL
    DEPENDS ${POST_PROCESSING_FILES_DIR}/post_processing_recognizer.txt)
  add_dependencies(post_processing_files example_models)
endif()
