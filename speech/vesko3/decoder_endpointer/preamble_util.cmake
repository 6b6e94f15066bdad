# Preamble hotword detectors, and the preamble parameters resource whose
# message lives with the resources. Included from the top level, so paths are
# relative to this file.
speech_component(vesko_preamble_params
  SOURCES ${CMAKE_SOURCE_DIR}/speech/vesko3/resource/preamble_fst_params.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource
  ENGINE_ONLY ${CMAKE_SOURCE_DIR}/speech/vesko3/resource/preamble_fst_params_engine_registrations.cc)

speech_component(vesko_preamble_util VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preamble_util.cc
  DEPS base speech_common speech_messages vesko_runtime_normalizer hotword_normalizer
  LIBS ${RE2_LIBRARY} absl::strings)

speech_test(vesko_preamble_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preamble_util_test.cc
  DEPS vesko_preamble_util vesko_preamble_params)
