# The FST lattice rescoring LM: its compositions (one translation unit each)
# and the rescoring compose filter they instantiate. Included from the top
# level after the rescoring LM factory, so paths are relative to this file.
# The engine library's alone; built against the engine's message set, whose
# detailed arc messages differ from the phone set's.
set(_fst_lm_dir ${CMAKE_CURRENT_LIST_DIR})
speech_component(vesko_fst_rescoring_lm VARIANT
  SOURCES ${_fst_lm_dir}/fst_rescoring_lm.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_full.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_full_lookahead.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_partial.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_partial_lookahead.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_detailed.cc
          ${_fst_lm_dir}/fst_rescoring_lm_compose_detailed_lookahead.cc
  DEPS base speech_common speech_messages decoder2_rescoring
       portable_fst_arc_map_matcher
  LIBS ${FST_LIBRARY})

speech_test(vesko_fst_rescoring_lm_test
  SOURCES ${_fst_lm_dir}/fst_rescoring_lm_test.cc
  DEPS vesko_fst_rescoring_lm
  LIBS ${FST_fstlookahead_LIBRARY})
