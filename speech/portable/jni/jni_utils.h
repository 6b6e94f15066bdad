// Holders for JNI resources that must be released on every path.
#ifndef SPEECH_PORTABLE_JNI_JNI_UTILS_H_
#define SPEECH_PORTABLE_JNI_JNI_UTILS_H_

#include <jni.h>

#include <climits>
#include <cstdint>
#include <list>
#include <string>

#include "base/logging.h"
#include "google/protobuf/message_lite.h"

namespace speech {

// What an engine thread asks of the VM that a full Java heap can refuse. A
// test build of a library sets jni_refusal_for_testing to refuse one on
// demand; it is null in the deliverables.
enum class JniRequest { kAttach, kReadBuffer };
extern bool (*jni_refusal_for_testing)(JniRequest);
inline bool JniRefusedForTesting(JniRequest request) {
  return jni_refusal_for_testing != NULL && jni_refusal_for_testing(request);
}

// A Java byte[] held through a global reference, reused across calls, and
// its elements while they are taken.
class GlobalByteArray {
 public:
  GlobalByteArray() = default;
  ~GlobalByteArray() {
    CHECK(jobj_ == NULL) << "GlobalByteArray was not properly deallocated";
  }
  GlobalByteArray(const GlobalByteArray&) = delete;
  GlobalByteArray& operator=(const GlobalByteArray&) = delete;

  // Makes sure an array of at least size bytes is held; false, with the
  // VM's error pending and no array held, when the VM cannot allocate it.
  bool Reserve(JNIEnv* env, jsize size) {
    CHECK(bytes_ == NULL) << "Mising call to ReleaseBytes()";
    if (jobj_ != NULL && env->GetArrayLength(jobj_) >= size) return true;
    Release(env);
    jbyteArray jbuf = JniRefusedForTesting(JniRequest::kReadBuffer) ? NULL : env->NewByteArray(size);
    if (jbuf == NULL) return false;
    jobj_ = static_cast<jbyteArray>(env->NewGlobalRef(jbuf));
    env->DeleteLocalRef(jbuf);
    return jobj_ != NULL;
  }
  // The elements, or null (the VM's error pending) when they cannot be had.
  jbyte* GetBytes(JNIEnv* env) {
    CHECK(bytes_ == NULL);
    bytes_ = env->GetByteArrayElements(jobj_, NULL);
    return bytes_;
  }
  // Releases the elements without copying them back.
  void ReleaseBytes(JNIEnv* env) {
    CHECK(bytes_ != NULL);
    env->ReleaseByteArrayElements(jobj_, bytes_, JNI_ABORT);
    bytes_ = NULL;
  }
  void Release(JNIEnv* env) {
    CHECK(bytes_ == NULL) << "Mising call to ReleaseBytes()";
    if (jobj_ != NULL) {
      env->DeleteGlobalRef(jobj_);
      jobj_ = NULL;
    }
  }
  jbyteArray get() const { return jobj_; }

 private:
  jbyteArray jobj_ = NULL;
  jbyte* bytes_ = NULL;
};

// The UTF-8 characters of a Java string, released on destruction.
class ScopedUtfChars {
 public:
  ScopedUtfChars(JNIEnv* env, jstring s)
      : env_(env), s_(s), chars_(s != NULL ? env->GetStringUTFChars(s, NULL) : NULL) {}
  ~ScopedUtfChars() {
    if (chars_ != NULL) env_->ReleaseStringUTFChars(s_, chars_);
  }
  ScopedUtfChars(const ScopedUtfChars&) = delete;
  ScopedUtfChars& operator=(const ScopedUtfChars&) = delete;
  bool ok() const { return chars_ != NULL; }
  std::string str() const { return chars_ != NULL ? std::string(chars_) : std::string(); }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

// The elements of a Java byte[], released (mode 0) on destruction.
class ScopedByteArrayElements {
 public:
  ScopedByteArrayElements(JNIEnv* env, jbyteArray array)
      : env_(env),
        array_(array),
        bytes_(array != NULL ? env->GetByteArrayElements(array, NULL) : NULL),
        size_(array != NULL ? env->GetArrayLength(array) : 0) {}
  ~ScopedByteArrayElements() {
    if (bytes_ != NULL) env_->ReleaseByteArrayElements(array_, bytes_, 0);
  }
  ScopedByteArrayElements(const ScopedByteArrayElements&) = delete;
  ScopedByteArrayElements& operator=(const ScopedByteArrayElements&) = delete;
  bool ok() const { return bytes_ != NULL; }
  const void* data() const { return bytes_; }
  jsize size() const { return size_; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_;
  jsize size_;
};

// A new Java byte[] of exactly the message's serialized size, holding it.
// The message is sized once: ByteSizeLong caches the size of every nested
// message, and the bytes are then written with those sizes. (SerializeToArray
// would size the whole message a second time, which through reflection costs
// about as much as writing it.) Null when the VM cannot allocate the array or
// its elements, with the VM's exception (OutOfMemoryError) left pending for
// Java.
inline jbyteArray NewSerializedByteArray(JNIEnv* env,
                                         const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  CHECK(size <= static_cast<size_t>(INT_MAX)) << "message of " << size << " bytes";
  const int count = static_cast<int>(size);
  jbyteArray jbuf = env->NewByteArray(count);
  if (jbuf == NULL) {
    LOG(ERROR) << "NewSerializedByteArray: no Java byte[" << count << "]";
    return NULL;
  }
  jbyte* bytes = env->GetByteArrayElements(jbuf, NULL);
  if (bytes == NULL) {
    LOG(ERROR) << "NewSerializedByteArray: no elements of a Java byte[" << count << "]";
    env->DeleteLocalRef(jbuf);
    return NULL;
  }
  uint8_t* const start = reinterpret_cast<uint8_t*>(bytes);
  CHECK(message.SerializeWithCachedSizesToArray(start) == start + count)
      << "message.SerializeToArray(bytes, count)";
  env->ReleaseByteArrayElements(jbuf, bytes, 0);
  return jbuf;
}

// True, after logging "<call>: null <what>", when a reference argument from
// Java is null: every entry point refuses such a call with its failure
// answer before it reads the argument.
inline bool IsNullArgument(jobject argument, const char* call, const char* what) {
  if (argument != NULL) return false;
  LOG(ERROR) << call << ": null " << what;
  return true;
}

// The calling thread's environment, attaching it to the VM on first use; the
// thread is detached when it ends. Null, logged, when the VM cannot attach
// the thread (it has no memory for the thread's java.lang.Thread).
JNIEnv* AttachCurrentThreadEnv();

// The elements of a Java String[], in order.
std::list<std::string> JStringArrayToList(JNIEnv* env, jobjectArray array);

}  // namespace speech

#endif  // SPEECH_PORTABLE_JNI_JNI_UTILS_H_
