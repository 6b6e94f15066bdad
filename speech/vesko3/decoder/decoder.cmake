# The decoder base with result building, and the FST decoder registered
# under FST_SEARCH. Included from this directory's CMakeLists.txt; the
# components they use are declared later and resolved when the tree is read.
speech_component(vesko_decoder_base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_base.cc
          ${CMAKE_CURRENT_LIST_DIR}/decoder_result.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource
       vesko_frame_buffer decoder_alignment decoder_stabilizer
       decoder2_search_structures decoder2_inspectors
       decoder_word_conf_features vesko_score_cache_factory portable_fst_lattice
  LIBS ${FST_LIBRARY} absl::strings)
