# The detailed lattice arc and its registered vector FST, the arc-map
# matchers and the LM phi matcher. Included from the top level (a directory
# of several owners), so paths are relative to this file. The phone build
# links the first two, not the phi matcher. The detailed arc's messages
# differ in the phone set, so all three are built per message set.
speech_component(portable_fst_detailed_lattice VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detailed_lattice_fst.cc
  DEPS base speech_messages portable_fst_lattice decoder2_rescoring
  LIBS ${FST_LIBRARY})

speech_component(portable_fst_arc_map_matcher VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arc_map_matcher.cc
          ${CMAKE_CURRENT_LIST_DIR}/arc_map_matcher_detailed.cc
  DEPS portable_fst_detailed_lattice
  LIBS ${FST_LIBRARY})

speech_component(portable_fst_lm_phi_matcher VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lm_phi_matcher.cc
  DEPS portable_fst_arc_map_matcher
  LIBS ${FST_LIBRARY})

speech_test(portable_fst_detailed_lattice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detailed_lattice_fst_test.cc
  DEPS portable_fst_detailed_lattice)

speech_test(portable_fst_arc_map_matcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arc_map_matcher_test.cc
  DEPS portable_fst_arc_map_matcher
  LIBS ${FST_fstlookahead_LIBRARY})

speech_test(portable_fst_lm_phi_matcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lm_phi_matcher_test.cc
  DEPS portable_fst_lm_phi_matcher)
