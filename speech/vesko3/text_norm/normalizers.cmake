# The runtime normalizers: rule-FST, class, word-glue, debug and identity.
# Included from the top level, so paths are relative to this file.
set(_tn ${CMAKE_CURRENT_LIST_DIR})
# The word-glue normalizers; the phone recognizer's are configured by their
# parameters, and it registers the plain class too.
speech_component(vesko_word_glue_normalizers VARIANT
  SOURCES ${_tn}/word_glue_normalizer.cc ${_tn}/cjk_word_glue_normalizer.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_runtime_normalizer
  LIBS protobuf::libprotobuf absl::strings
  PHONE_ONLY ${_tn}/word_glue_normalizer_phone_registrations.cc)

# The rule-FST normalizer's shortest-path delta differs between the
# libraries: each flavour's own source defines it.
speech_component(vesko_text_normalizers
  SOURCES ${_tn}/fst_normalizer.cc ${_tn}/class_normalizer.cc ${_tn}/debug_normalizer.cc
          ${_tn}/identity_runtime_normalizer.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       vesko_mmap_fst vesko_runtime_normalizer portable_class_tags vesko_fast_connect_fst
       vesko_word_glue_normalizers
  LIBS protobuf::libprotobuf absl::strings
  ENGINE_ONLY ${_tn}/fst_normalizer_delta_engine.cc
  PHONE_ONLY ${_tn}/fst_normalizer_delta_phone.cc)

speech_test(vesko_fst_normalizer_test
  SOURCES ${_tn}/fst_normalizer_test.cc ${_tn}/class_normalizer_test.cc
  DEPS vesko_text_normalizers vesko_fst_testing vesko_pipeline)

speech_test(vesko_simple_normalizers_test
  SOURCES ${_tn}/simple_normalizers_test.cc
  DEPS vesko_text_normalizers vesko_pipeline)
