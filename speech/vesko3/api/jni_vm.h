// The Java VM kept by JNI_OnLoad, and the thread key whose destructor
// detaches a native thread from it.
#ifndef SPEECH_VESKO3_API_JNI_VM_H_
#define SPEECH_VESKO3_API_JNI_VM_H_

#include <jni.h>
#include <pthread.h>

namespace vesko {

JavaVM* GetJavaVM();
pthread_key_t GetDetachKey();

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_JNI_VM_H_
