# Label-set resources.
speech_component(vesko_label_set
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/label_set.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       file_helpers
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/label_set_engine_registrations.cc)

speech_test(vesko_label_set_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/label_set_test.cc
  DEPS vesko_label_set)
