# The incremental normalization stream. Included from the top level, so paths
# are relative to this file.
speech_component(vesko_incremental_norm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incremental_norm.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_pipeline
       vesko_runtime_normalizer vesko_text_norm_util vesko_normalized_nbest alternates_util
       portable_fst_lattice
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/incremental_norm_engine_registrations.cc)

speech_test(vesko_incremental_norm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incremental_norm_test.cc
  DEPS vesko_incremental_norm vesko_frontend_base portable_core
  LIBS ${FST_LIBRARY})
