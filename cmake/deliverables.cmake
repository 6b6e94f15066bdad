# libspeech_engine_jni: the speech engine, loaded by Java.
set(SPEECH_ENGINE_COMPONENTS base speech_common)

add_library(speech_engine_jni SHARED speech/vesko3/api/jni_onload.cc)
speech_link_components(speech_engine_jni ${SPEECH_ENGINE_COMPONENTS})
target_include_directories(speech_engine_jni PRIVATE ${JNI_INCLUDE_DIRS})
# Export only the JNI entry points.
target_link_options(speech_engine_jni PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
