# The LOUDS n-gram LM resources, their file writer for tests, and the tests.
speech_component(vesko_loudslm_resources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mmap_loudslm_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       mirrordata fst_lmutil
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/mmap_loudslm16.cc
              ${CMAKE_CURRENT_LIST_DIR}/mmap_loudslm32.cc
              ${CMAKE_CURRENT_LIST_DIR}/mmap_qloudslm16.cc)

speech_component(vesko_loudslm_testing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/loudslm_test_files.cc
  DEPS vesko_fst_testing mirrordata_testing fst_lmutil)

speech_test(vesko_loudslm_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mmap_loudslm_test.cc
  DEPS vesko_loudslm_resources vesko_loudslm_testing)
