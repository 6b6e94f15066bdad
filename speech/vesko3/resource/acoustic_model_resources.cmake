# The float, hybrid-integer and integer acoustic-model resources.
speech_component(vesko_acoustic_model_resources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acoustic_model_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       vesko_acoustic_model)

speech_test(vesko_acoustic_model_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/acoustic_model_resource_test.cc
  DEPS vesko_acoustic_model_resources acoustic_model_testing)
