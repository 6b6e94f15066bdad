# The word acceptor of a text. Included from the top level, so paths are
# relative to this file.
speech_component(portable_fst_string
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/string_fst.cc
  DEPS base
  LIBS ${FST_LIBRARY} absl::strings)
