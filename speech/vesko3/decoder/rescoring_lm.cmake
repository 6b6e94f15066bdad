# The rescoring LM factory, its builders and the RescoringParams resource (the
# phone recognizer's multiple LM takes its components by group).
# Included from the top level after the rescoring LMs, so paths are relative
# to this file. The LOUDS LM builder needs only the LOUDS resource's base
# class (a header); the resources themselves are linked where they are
# offered.
speech_component(vesko_rescoring_lm_factory VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rescoring_lm.cc
          ${CMAKE_CURRENT_LIST_DIR}/rescoring_params_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource vesko_logs
       decoder2_rescoring vesko_rescoring_lms
  LIBS ${FST_LIBRARY} absl::strings
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/rescoring_params_resource_engine_registrations.cc)

speech_test(vesko_rescoring_lm_factory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rescoring_lm_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/rescoring_params_resource_test.cc
  DEPS vesko_rescoring_lm_factory vesko_fst_resources vesko_fst_testing vesko_pipeline
       fst_compact_lm
       vesko_loudslm_resources vesko_loudslm_testing)
