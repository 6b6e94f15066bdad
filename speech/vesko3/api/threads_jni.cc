// JNI_OnLoad, and the attachment of native threads to the Java VM.
#include <jni.h>
#include <pthread.h>

#include "base/logging.h"
#include "speech/portable/jni/jni_utils.h"

namespace speech {
namespace {

// Gives native threads a JNIEnv and detaches them when they exit. JNI_OnLoad stores the VM and
// creates the key, so it must run before a thread attaches; AttachCurrentThreadEnv then marks the
// thread through that key, whose destructor detaches it.
JavaVM* jvm = nullptr;
pthread_key_t detach_key;

void DetachThreadOnExit(void*) {
  const jint status = jvm->DetachCurrentThread();
  if (status != JNI_OK) LOG(ERROR) << "jvm->DetachCurrentThread() failed: " << status;
}

}  // namespace

bool (*jni_refusal_for_testing)(JniRequest) = nullptr;

JNIEnv* AttachCurrentThreadEnv() {
  JNIEnv* env = nullptr;
  const jint status = JniRefusedForTesting(JniRequest::kAttach)
                          ? JNI_ENOMEM
                          : jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  if (status != JNI_OK || env == nullptr) {
    LOG(ERROR) << "jvm->AttachCurrentThread() failed: " << status
               << " (the Java heap may be full)";
    return nullptr;
  }
  // pthreads runs a key's destructor only where the thread's value is non-null; env serves merely
  // as that mark.
  if (pthread_getspecific(detach_key) == nullptr) {
    pthread_setspecific(detach_key, env);
  }
  return env;
}

std::list<std::string> JStringArrayToList(JNIEnv* env, jobjectArray array) {
  std::list<std::string> out;
  if (array == nullptr) return out;
  const jsize n = env->GetArrayLength(array);
  for (jsize i = 0; i < n; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    {
      ScopedUtfChars chars(env, element);
      out.push_back(chars.str());
    }
    // Deleted on each pass so that a long array does not pile up local references; the inner block
    // has already ended chars, which was made from element.
    env->DeleteLocalRef(element);
  }
  return out;
}

}  // namespace speech

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  speech::jvm = vm;
  pthread_key_create(&speech::detach_key, &speech::DetachThreadOnExit);
  return JNI_VERSION_1_2;
}
