# The "Hlm" session resource over the hierarchical LM compiler.
speech_component(vesko_hlm_resource
  SOURCES hlm_resource_builder.cc
  DEPS vesko_resource portable_fst_hlm_compiler speech_messages
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY hlm_resource_builder_engine_registrations.cc)

speech_test(vesko_hlm_resource_test
  SOURCES hlm_resource_builder_test.cc
  DEPS vesko_hlm_resource vesko_rescoring_lm_factory vesko_logs fst_marisa_symbol_table
  LIBS ${FST_LIBRARY})
