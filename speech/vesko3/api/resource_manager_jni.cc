// The JNI exports of com.zorbel.speech.recognizer.ResourceManager.
#include "speech/vesko3/api/resource_manager_jni.h"

#include <memory>

#include "base/logging.h"
#include "speech/portable/jni/jni_utils.h"
#include "speech/vesko3/api/zorbel_recognizer.h"

namespace vesko {
namespace {

struct ResourceManagerHolder {
  jobject java_object = nullptr;
  std::unique_ptr<ResourceManager> manager;
  ResourceManager* Get() const { return manager.get(); }
};

ResourceManagerHolder* HolderOf(jlong handle) {
  return reinterpret_cast<ResourceManagerHolder*>(static_cast<intptr_t>(handle));
}

// Shared by both init calls: creates the manager and hands it to the holder.
template <typename Create>
jint InitHolder(ResourceManagerHolder* rm, Create create) {
  ResourceManager* temp = nullptr;
  bool failed = create(&temp);
  if (!failed) {
    rm->manager.reset(temp);
    return 0;
  }
  CHECK(temp == NULL) << "ResourceManager failed to initialize but was not reset";
  return 1;
}

}  // namespace

ResourceManager* ManagerOfHandle(jlong handle) {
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
  CHECK(rm->Get() == NULL) << "Attempt to initialize resource manager twice";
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
  if (rm->Get() != nullptr) {
    // A second init would replace (and leak) the first manager, which
    // recognizers may still use.
    LOG(ERROR) << "Attempt to initialize resource manager twice";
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
