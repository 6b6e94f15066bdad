# The decoder-graph builders. Included from the top level after the search,
# so paths are relative to this file.
speech_component(vesko_decoder_graph_builder VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/std_fst_decoder_graph_builder.cc
  DEPS base speech_messages vesko_core vesko_resource decoder2_fst_search)

speech_test(vesko_decoder_graph_builder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/std_fst_decoder_graph_builder_test.cc
  DEPS vesko_decoder_graph_builder)
