# The decoder base with result building, and the FST decoder registered
# under FST_SEARCH (the phone recognizer's resumes its search and does not
# tell whether rescoring changed the lattice). Included from this directory's CMakeLists.txt; the
# components they use are declared later and resolved when the tree is read.
speech_component(vesko_decoder_base VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_base.cc
          ${CMAKE_CURRENT_LIST_DIR}/decoder_result.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource
       vesko_frame_buffer decoder_alignment decoder_stabilizer
       decoder2_search_structures decoder2_inspectors
       decoder_word_conf_features vesko_score_cache_factory portable_fst_lattice
  LIBS ${FST_LIBRARY} absl::strings)

speech_test(vesko_decoder_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_base_test.cc
  DEPS vesko_decoder_base
  LIBS ${FST_LIBRARY})

# The state mapper over compose-replace graphs (its own unit: it instantiates
# the composition's accessors).
speech_component(vesko_compose_replace_state_mapper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/std_compose_replace_state_mapper.cc
  DEPS base fst_compose_replace
  LIBS ${FST_LIBRARY})

speech_component(vesko_fst_decoder VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fst_decoder.cc
          ${CMAKE_CURRENT_LIST_DIR}/fst_decoder_result.cc
  DEPS vesko_decoder_base vesko_compose_replace_state_mapper
       vesko_decoder_graph_builder vesko_rescoring_lm_factory decoder2_fst_search
       decoder2_search_result decoder2_rescoring vesko_acoustic_model
       portable_class_tags vesko_vocabulary_resources
  LIBS ${FST_LIBRARY} absl::strings)

speech_test(vesko_fst_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fst_decoder_test.cc
  DEPS vesko_fst_decoder decoder_score_cache vesko_confidence
       tools_example_models vesko_acoustic_model_resources vesko_model_resources
       vesko_fst_resources vesko_resource vesko_gmm_score_cache vesko_pipeline
  LIBS ${FST_LIBRARY} absl::strings)
# Reads the build-time example model set (tools/CMakeLists.txt) in place.
if(TARGET vesko_fst_decoder_test)
  add_dependencies(vesko_fst_decoder_test example_models)
  target_compile_definitions(vesko_fst_decoder_test PRIVATE
    EXAMPLE_MODELS_DIR="${CMAKE_BINARY_DIR}/examples/words")
endif()

speech_test(vesko_compose_replace_state_mapper_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/std_compose_replace_state_mapper_test.cc
  DEPS vesko_compose_replace_state_mapper fst_compose_replace_testing portable_core
       fst_compose_replace_compact fst_packed_compact_testing
  LIBS ${FST_LIBRARY})
