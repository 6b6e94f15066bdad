# The stream that records the recognition and decoder events passing it.
speech_component(vesko_eavesdropper VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recognition_event_eavesdropper.cc
  DEPS base speech_common speech_messages vesko_core vesko_pipeline
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/recognition_event_eavesdropper_engine_registrations.cc)

speech_test(vesko_eavesdropper_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recognition_event_eavesdropper_test.cc
  DEPS vesko_eavesdropper)
