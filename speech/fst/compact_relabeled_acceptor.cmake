# The relabeled acceptor compactor and its "compact_relabeled_acceptor" FST
# type (standard and log arcs), in both speech libraries. Included from the
# top level, so paths are relative to this file.
speech_component(fst_compact_relabeled_acceptor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compact_relabeled_acceptor_fst.cc
  DEPS base
  LIBS ${FST_LIBRARY})

speech_test(fst_compact_relabeled_acceptor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compact_relabeled_acceptor_fst_test.cc
  DEPS fst_compact_relabeled_acceptor portable_core)
