# The FST resources.
speech_component(vesko_fst_resources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fst_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       vesko_mmap_fst fst_lmutil
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/fst_resource_engine_registrations.cc)

speech_test(vesko_fst_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fst_resource_test.cc
  DEPS vesko_fst_resources vesko_fst_testing vesko_loudslm_testing vesko_pipeline)
