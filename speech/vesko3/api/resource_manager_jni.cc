// The JNI exports of com.zorbel.speech.recognizer.ResourceManager.
#include "speech/vesko3/api/resource_manager_jni.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/mutex.h"
#include "speech/portable/jni/jni_utils.h"
#include "speech/vesko3/api/zorbel_recognizer.h"

namespace vesko {
namespace {

// The manager is shared with every recognizer initialised with it, so a
// later successful init (from a file or from bytes) can replace it here
// while those recognizers go on using the earlier one; each manager is freed
// with its last user.
struct ResourceManagerHolder {
  jobject java_object = nullptr;
  mutable Mutex mu;
  std::shared_ptr<ResourceManager> manager ABSL_GUARDED_BY(mu);

  std::shared_ptr<ResourceManager> Get() const {
    MutexLock lock(&mu);
    return manager;
  }
  // Returns the manager held before, so that the caller frees it (when this
  // was its last use) outside the lock.
  std::shared_ptr<ResourceManager> Replace(ResourceManager* next) {
    std::shared_ptr<ResourceManager> held(next);
    MutexLock lock(&mu);
    manager.swap(held);
    return held;
  }
};

ResourceManagerHolder* HolderOf(jlong handle) {
  return reinterpret_cast<ResourceManagerHolder*>(static_cast<intptr_t>(handle));
}

// Shared by both init calls, first or later: creates the manager and hands
// it to the holder. A failure leaves the holder's manager, if any, in place.
template <typename Create>
jint InitHolder(ResourceManagerHolder* rm, Create create) {
  ResourceManager* temp = nullptr;
  const bool failed = create(&temp);
  // Owned from here, so that a failed create that still handed a manager
  // back frees it.
  std::unique_ptr<ResourceManager> created(temp);
  if (failed || created == nullptr) return 1;
  // The earlier manager goes here unless a recognizer still holds it.
  rm->Replace(created.release());
  return 0;
}

}  // namespace

std::shared_ptr<ResourceManager> ManagerOfHandle(jlong handle) {
  ResourceManagerHolder* rm = HolderOf(handle);
  return rm != nullptr ? rm->Get() : nullptr;
}

}  // namespace vesko

using vesko::HolderOf;
using vesko::ResourceManagerHolder;

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_recognizer_ResourceManager_nativeConstruct(JNIEnv* env,
                                                                  jobject obj) {
  auto* holder = new ResourceManagerHolder;
  holder->java_object = env->NewGlobalRef(obj);
  return reinterpret_cast<intptr_t>(holder);
}

JNIEXPORT jint JNICALL
Java_com_zorbel_speech_recognizer_ResourceManager_nativeInitFromFile(
    JNIEnv* env, jobject, jlong handle, jstring path, jobjectArray dirs) {
  ResourceManagerHolder* rm = HolderOf(handle);
  if (rm == nullptr) {
    LOG(ERROR) << "nativeInitFromFile: null resource manager handle";
    return 1;
  }
  if (speech::IsNullArgument(path, "ResourceManager.initFromFile", "path") ||
      speech::IsNullArgument(dirs, "ResourceManager.initFromFile", "model directories")) {
    return 1;
  }
  speech::ScopedUtfChars chars(env, path);
  if (!chars.ok()) return 1;
  std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  const std::string file = chars.str();
  return vesko::InitHolder(rm, [&](vesko::ResourceManager** out) {
    return vesko::CreateResourceManagerFromFile(file, dir_list, out);
  });
}

JNIEXPORT jint JNICALL
Java_com_zorbel_speech_recognizer_ResourceManager_nativeInitFromProto(
    JNIEnv* env, jobject, jlong handle, jbyteArray proto, jobjectArray dirs) {
  ResourceManagerHolder* rm = HolderOf(handle);
  if (rm == nullptr) {
    LOG(ERROR) << "nativeInitFromProto: null resource manager handle";
    return 1;
  }
  if (speech::IsNullArgument(proto, "ResourceManager.initFromProto", "definition") ||
      speech::IsNullArgument(dirs, "ResourceManager.initFromProto", "model directories")) {
    return 1;
  }
  vesko::PipelineDef def;
  {
    speech::ScopedByteArrayElements bytes(env, proto);
    if (!bytes.ok() || !def.ParseFromArray(bytes.data(), bytes.size())) {
      LOG(ERROR) << "Unable to parse from proto";
      return 1;
    }
  }
  std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  return vesko::InitHolder(rm, [&](vesko::ResourceManager** out) {
    return vesko::CreateResourceManagerFromDef(def, dir_list, out);
  });
}

JNIEXPORT void JNICALL
Java_com_zorbel_speech_recognizer_ResourceManager_nativeDelete(JNIEnv* env, jobject,
                                                               jlong handle) {
  ResourceManagerHolder* rm = HolderOf(handle);
  if (rm == nullptr) return;
  env->DeleteGlobalRef(rm->java_object);
  delete rm;
}

}  // extern "C"
