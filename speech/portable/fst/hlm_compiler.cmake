# The hierarchical LM compiler. Included from the top level (a directory of
# several owners), so paths are relative to this file.
speech_component(portable_fst_hlm_compiler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hlm_compiler.cc
  DEPS base speech_common speech_messages portable_fst_union_symbol_table
  LIBS ${FST_LIBRARY} absl::strings)
