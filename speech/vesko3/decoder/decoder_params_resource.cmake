# The shared decoder-parameters resource (of each library's message set).
# Included from the top level, so paths are relative to this file.
speech_component(vesko_decoder_params_resource VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_params_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource)

speech_test(vesko_decoder_params_resource_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_params_resource_test.cc
  DEPS vesko_decoder_params_resource)
