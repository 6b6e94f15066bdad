# The augmented symbol table. Included from the top level (a directory of
# several owners), so paths are relative to this file.
speech_component(portable_fst_augmented_symbol_table
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/augmented-symbol-table.cc
  DEPS base
  LIBS ${FST_LIBRARY})

speech_test(portable_fst_augmented_symbol_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/augmented-symbol-table_test.cc
  DEPS portable_fst_augmented_symbol_table
  FLAVOUR phone)
