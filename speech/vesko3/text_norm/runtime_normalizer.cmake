# The runtime-normalizer interface and the normalizer list. Included from the
# top level, so paths are relative to this file.
speech_component(vesko_runtime_normalizer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_normalizer.cc
  DEPS base speech_common speech_messages vesko_resource
  LIBS protobuf::libprotobuf)

speech_test(vesko_runtime_normalizer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_normalizer_test.cc
  DEPS vesko_runtime_normalizer)
