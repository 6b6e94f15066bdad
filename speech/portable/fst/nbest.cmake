# The n-best FST over the standard and the lattice arc. Included from the top
# level, so paths are relative to this file.
speech_component(portable_fst_nbest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nbest.cc
  DEPS base portable_fst_lattice
  LIBS ${FST_LIBRARY} absl::flat_hash_map absl::hash)

speech_test(portable_fst_nbest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nbest_test.cc
  DEPS portable_fst_nbest
  LIBS ${FST_LIBRARY})
