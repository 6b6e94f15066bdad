# The runtime-normalizer interface and the normalizer list. Included from the
# top level, so paths are relative to this file.
speech_component(vesko_runtime_normalizer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_normalizer.cc
  DEPS base speech_common speech_messages vesko_resource
  LIBS protobuf::libprotobuf)

speech_test(vesko_runtime_normalizer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_normalizer_test.cc
  DEPS vesko_runtime_normalizer)

# Lattice paths as normalized texts, and normalized hypotheses copied into
# results.
speech_component(vesko_text_norm_util VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util.cc
  DEPS base speech_messages vesko_runtime_normalizer portable_fst_lattice
  LIBS ${FST_LIBRARY} protobuf::libprotobuf)

speech_test(vesko_text_norm_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_test.cc
  DEPS vesko_text_norm_util
  LIBS ${FST_LIBRARY})
