# Included from this directory's CMakeLists.txt; paths are relative to it.
# Pass-through streams after the decoder: stability binning of partial
# results and semantic annotation.
speech_component(vesko_stability_binner_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stability_binner_stream.cc
  DEPS base speech_common speech_messages vesko_core vesko_pipeline decoder_stabilizer
  LIBS absl::strings)

speech_component(vesko_semantic_transducer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semantic_transducer.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       portable_fst_nbest portable_fst_string
  LIBS ${FST_LIBRARY})

speech_test(vesko_post_processing_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stability_binner_stream_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/semantic_transducer_test.cc
  DEPS vesko_stability_binner_stream vesko_semantic_transducer vesko_frontend_base
       portable_core
  LIBS ${FST_LIBRARY})
