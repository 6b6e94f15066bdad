# HMM lists and linear transforms read from chunk-container files.
speech_component(vesko_model_resources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmm_list.cc
          ${CMAKE_CURRENT_LIST_DIR}/hmm_list_resource.cc
          ${CMAKE_CURRENT_LIST_DIR}/lintrans.cc
          ${CMAKE_CURRENT_LIST_DIR}/lintrans_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       mirrordata
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/lintrans_resource_engine_registrations.cc
              ${CMAKE_CURRENT_LIST_DIR}/hmm_list_resource_engine_registrations.cc)

speech_test(vesko_model_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hmm_list_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/lintrans_test.cc
  DEPS vesko_model_resources acoustic_model_testing)
