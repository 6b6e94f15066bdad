# The decoder's fallback score-cache factory. Included from the top level, so
# paths are relative to this file.
speech_component(vesko_score_cache_factory
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/score_cache_factory.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource
       decoder_score_cache vesko_gmm_score_cache
  LIBS absl::strings)

speech_test(vesko_score_cache_factory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/score_cache_factory_test.cc
  DEPS vesko_score_cache_factory vesko_acoustic_model_resources acoustic_model_testing)
