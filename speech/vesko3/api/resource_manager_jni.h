// The object behind a Java ResourceManager handle.
#ifndef SPEECH_VESKO3_API_RESOURCE_MANAGER_JNI_H_
#define SPEECH_VESKO3_API_RESOURCE_MANAGER_JNI_H_

#include <jni.h>

#include <memory>

#include "speech/vesko3/api/resource_manager.h"

namespace vesko {

// The manager held by a handle, shared: a recognizer keeps the one it was
// initialised with alive while the handle moves on to another. Null for a
// null handle or before init.
std::shared_ptr<ResourceManager> ManagerOfHandle(jlong handle);

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_RESOURCE_MANAGER_JNI_H_
