# The sub-word to word FSTs, static (expanding) and dynamic, with the prefix
# dictionary (the phone library's alone). Included from the top level (a
# directory of several owners), so paths are relative to this file.
find_library(FST_fstngram_LIBRARY fstngram REQUIRED)
speech_component(portable_fst_subword_to_word PHONE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prefix_dictionary.cc
          ${CMAKE_CURRENT_LIST_DIR}/subword_to_word_expander.cc
          ${CMAKE_CURRENT_LIST_DIR}/subword_to_word_fst.cc
          ${CMAKE_CURRENT_LIST_DIR}/dynamic_subword_to_word_fst.cc
  DEPS base
  LIBS ${FST_fstngram_LIBRARY} ${FST_LIBRARY})

speech_test(portable_fst_subword_to_word_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subword_to_word_fst_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/dynamic_subword_to_word_fst_test.cc
  DEPS portable_fst_subword_to_word portable_fst_augmented_symbol_table
  FLAVOUR phone)
