# The stream that turns sample vectors into audio events.
speech_component(vesko_audio_event_stream VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_event_stream.cc
          ${CMAKE_SOURCE_DIR}/speech/vesko3/codecs/float_vector_to_int16_string.cc
  DEPS base speech_common speech_messages vesko_core vesko_pipeline vesko_frontend_base
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/audio_event_stream_engine_registrations.cc)

speech_test(vesko_audio_event_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_event_stream_test.cc
  DEPS vesko_audio_event_stream)
