# The vocabulary and word-reachability resources. The phone library's decoder
# uses their products but has no builders: the registrations are the
# engine's alone.
speech_component(vesko_vocabulary_resources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vocabulary_resource.cc
          ${CMAKE_CURRENT_LIST_DIR}/word_reachability_resource_builder.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource
       portable_core decoder2_rescoring vesko_mmap_symbol_table
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/vocabulary_resource_engine_registrations.cc)

speech_test(vesko_vocabulary_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vocabulary_resource_test.cc
  DEPS vesko_vocabulary_resources vesko_symbol_table_resources portable_core
  LIBS ${FST_LIBRARY})
