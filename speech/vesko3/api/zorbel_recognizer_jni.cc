// The JNI exports of com.zorbel.speech.recognizer.AbstractRecognizer.
//
// The handle is a JNIRecognizer: a ZorbelRecognizer that is its own audio
// reader (calling the Java "read") and its own callback (calling the Java
// event handlers with serialized events).
#include <jni.h>

#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/mutex.h"
#include "speech/portable/jni/jni_utils.h"
#include "speech/vesko3/api/native_recognizer.pb.h"
#include "speech/vesko3/api/resource_manager_jni.h"
#include "speech/vesko3/api/zorbel_recognizer.h"

namespace vesko {
namespace {

class JNIRecognizer;

// The recognizer whose Java read or handler this thread is in, if any: such a
// thread runs inside that recognizer's session, so a run or init of the same
// recognizer from it would wait for the session it belongs to.
thread_local const JNIRecognizer* t_in_callback_of = nullptr;

class InCallback {
 public:
  explicit InCallback(const JNIRecognizer* recognizer) : saved_(t_in_callback_of) {
    t_in_callback_of = recognizer;
  }
  ~InCallback() { t_in_callback_of = saved_; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  const JNIRecognizer* saved_;
};

class JNIRecognizer : public ZorbelRecognizer,
                      public AudioReader,
                      public RecognizerCallback {
 public:
  // Null, with the VM's error cleared and logged, when the peer class lacks
  // the methods the engine calls (an app build that stripped them).
  static JNIRecognizer* Create(JNIEnv* env, jobject obj) {
    jclass peer = env->FindClass("com/zorbel/speech/recognizer/AbstractRecognizer");
    jmethodID read = peer == nullptr ? nullptr : env->GetMethodID(peer, "readForEngine", "([B)J");
    jmethodID event =
        read == nullptr ? nullptr : env->GetMethodID(peer, "eventForEngine", "(I[B)V");
    if (peer != nullptr) env->DeleteLocalRef(peer);
    if (event == nullptr) {
      env->ExceptionClear();
      LOG(ERROR) << "AbstractRecognizer: readForEngine or eventForEngine not found; "
                    "no recognizer made";
      return nullptr;
    }
    return new JNIRecognizer(env, obj, read, event);
  }

  // After a successful init: the manager it used, kept alive for as long as
  // the recognizer may build pipelines on it.
  void KeepManager(std::shared_ptr<ResourceManager> manager) {
    kept_manager_ = std::move(manager);
  }
  // The kept manager, handed to nativeDelete, which frees it (if this was its
  // last user) only after the recognizer and its pipeline are gone.
  std::shared_ptr<ResourceManager> TakeManager() { return std::move(kept_manager_); }

  // Releases the Java references; waits for a running Read.
  void Release(JNIEnv* env) {
    MutexLock lock(&mu_);
    buffer_.Release(env);
    env->DeleteGlobalRef(obj_);
  }

  int Read(char* buffer, int count) override {
    MutexLock lock(&mu_);
    CHECK(count > 0) << "buffer size cannot be zero";
    JNIEnv* env = speech::AttachCurrentThreadEnv();
    buffer_.Reserve(env, count);
    env->ExceptionClear();
    // A cancel that came while this read was on its way ends the audio here,
    // and one that comes on the way into Java in readForEngine.
    if (!CallGate::EnterCurrentCall()) return kCanceled;
    jlong answer;
    {
      InCallback in_read(this);
      answer = env->CallLongMethod(obj_, read_method_, buffer_.get());
    }
    if (env->ExceptionCheck()) {
      LOG(ERROR) << "Exception thrown from ZorbelRecognizer.read()";
      env->ExceptionDescribe();
      env->ExceptionClear();
      return -1;
    }
    if (answer == kCanceledRead) return kCanceled;
    const jint result = static_cast<jint>(answer);
    if (result == 0) return 0;
    if (result < 0) {
      LOG(ERROR) << "ZorbelRecognizer.read() returned " << result
                 << ": the audio stream is broken";
      return -1;
    }
    if (result > count) {
      // The Java side claims more bytes than the array it was given holds:
      // treat the audio source as broken rather than read past the buffer.
      LOG(ERROR) << "ZorbelRecognizer.read() returned " << result
                 << " bytes for a buffer of " << count;
      return -1;
    }
    jbyte* bytes = buffer_.GetBytes(env);
    memcpy(buffer, bytes, result);
    buffer_.ReleaseBytes(env);
    return result;
  }

  // Read and the handlers enter the session's call gate just before they
  // call into Java.
  bool EntersCallGate() const override { return true; }

  // The kinds of AbstractRecognizer.eventForEngine.
  void handleRecognitionEvent(const RecognitionEvent& event) override {
    Deliver(0, "handleRecognitionEvent", event);
  }
  void handleEndpointerEvent(const EndpointerEvent& event) override {
    Deliver(1, "handleEndpointerEvent", event);
  }
  void handleAudioLevelEvent(const AudioLevelEvent& event) override {
    Deliver(2, "handleAudioLevelEvent", event);
  }
  void handleHotwordEvent(const HotwordEvent& event) override {
    Deliver(3, "handleHotwordEvent", event);
  }

 private:
  // What readForEngine answers for a read that a cancel overtook.
  static constexpr jlong kCanceledRead = std::numeric_limits<jlong>::min();

  JNIRecognizer(JNIEnv* env, jobject obj, jmethodID read, jmethodID event)
      : read_method_(read), event_method_(event) {
    obj_ = env->NewGlobalRef(obj);
    SetAudioReader(this);
    AddCallback(this);
  }

  void Deliver(jint kind, const char* name, const google::protobuf::MessageLite& event) {
    JNIEnv* env = speech::AttachCurrentThreadEnv();
    jbyteArray jbuf = speech::NewSerializedByteArray(env, event);
    if (jbuf == nullptr) {
      // The VM is out of memory: the event is dropped, and the recognizer,
      // which calls on into Java, goes on without the pending exception.
      LOG(ERROR) << "ZorbelRecognizer." << name << "(): no memory for the event; not delivered";
      env->ExceptionClear();
      return;
    }
    env->ExceptionClear();
    // A cancel that came while the event was made ready drops it.
    if (!CallGate::EnterCurrentCall()) {
      env->DeleteLocalRef(jbuf);
      return;
    }
    {
      InCallback in_handler(this);
      env->CallVoidMethod(obj_, event_method_, kind, jbuf);
    }
    if (env->ExceptionCheck()) {
      LOG(ERROR) << "Exception thrown from ZorbelRecognizer." << name << "()";
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
    env->DeleteLocalRef(jbuf);
  }

  jobject obj_ = nullptr;
  const jmethodID read_method_;
  const jmethodID event_method_;
  speech::GlobalByteArray buffer_;
  Mutex mu_;
  std::shared_ptr<ResourceManager> kept_manager_;
};

JNIRecognizer* FromHandle(jlong handle) {
  return reinterpret_cast<JNIRecognizer*>(static_cast<intptr_t>(handle));
}

// A call of the recognizer's own read or handler thread, which its running
// session waits for: refused (logged) instead of waiting for ever.
bool CalledFromOwnSession(const JNIRecognizer* recognizer, const char* call) {
  if (recognizer == nullptr || t_in_callback_of != recognizer) return false;
  LOG(ERROR) << "AbstractRecognizer." << call
             << ": called from this recognizer's own read or event handler, inside its running "
                "session: refused";
  return true;
}

}  // namespace
}  // namespace vesko

using vesko::CalledFromOwnSession;
using vesko::FromHandle;
using vesko::JNIRecognizer;

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeConstruct(JNIEnv* env,
                                                                     jobject obj) {
  return reinterpret_cast<intptr_t>(JNIRecognizer::Create(env, obj));
}

JNIEXPORT void JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeInit(JNIEnv*, jobject) {}

JNIEXPORT jint JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeInitFromFile(
    JNIEnv* env, jobject, jlong handle, jlong rm_handle, jstring path) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer == nullptr) {
    LOG(ERROR) << "nativeInitFromFile: null recognizer handle";
    return 1;
  }
  if (CalledFromOwnSession(recognizer, "initFromFile")) return 1;
  if (speech::IsNullArgument(path, "AbstractRecognizer.initFromFile", "pipeline path")) return 1;
  speech::ScopedUtfChars chars(env, path);
  if (!chars.ok()) return 1;
  std::shared_ptr<vesko::ResourceManager> manager = vesko::ManagerOfHandle(rm_handle);
  const jint result = recognizer->InitFromFile(chars.str(), manager.get());
  if (result == 0) recognizer->KeepManager(std::move(manager));
  return result;
}

JNIEXPORT jint JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeInitFromProto(
    JNIEnv* env, jobject, jlong handle, jlong rm_handle, jbyteArray proto) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer == nullptr) {
    LOG(ERROR) << "nativeInitFromProto: null recognizer handle";
    return 1;
  }
  if (CalledFromOwnSession(recognizer, "initFromProto")) return 1;
  if (speech::IsNullArgument(proto, "AbstractRecognizer.initFromProto", "definition")) return 1;
  speech::ScopedByteArrayElements bytes(env, proto);
  vesko::PipelineDef def;
  if (!bytes.ok() || !def.ParseFromArray(bytes.data(), bytes.size())) return 1;
  std::shared_ptr<vesko::ResourceManager> manager = vesko::ManagerOfHandle(rm_handle);
  const jint result = recognizer->Init(def, manager.get());
  if (result == 0) recognizer->KeepManager(std::move(manager));
  return result;
}

// Called by run() under the lock that cancel() takes, before nativeRun: a
// cancel from then on reaches this run, however long the way to its native
// session takes. A nativeRun that fails before the session leaves the mark
// for the next run(), which sets it afresh.
JNIEXPORT void JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeBeginRun(JNIEnv*, jobject,
                                                                    jlong handle) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer != nullptr) recognizer->BeginRun();
}

JNIEXPORT jbyteArray JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeRun(
    JNIEnv* env, jobject, jlong handle, jbyteArray session_params_bytearray) {
  vesko::NativeRecognitionResult result;
  result.mutable_recognizer_info();
  JNIRecognizer* recognizer = FromHandle(handle);
  vesko::RecognizerSessionParams session_params;
  bool parsed = false;
  {
    speech::ScopedByteArrayElements bytes(env, session_params_bytearray);
    parsed = bytes.ok() && session_params.ParseFromArray(bytes.data(), bytes.size());
  }
  if (recognizer == nullptr) {
    LOG(ERROR) << "nativeRun: null recognizer handle";
    result.set_status(vesko::STATUS_INITIALIZATION_ERROR);
  } else if (CalledFromOwnSession(recognizer, "run")) {
    result.set_status(vesko::STATUS_INITIALIZATION_ERROR);
  } else if (speech::IsNullArgument(session_params_bytearray, "AbstractRecognizer.run",
                                    "session parameters")) {
    result.set_status(vesko::STATUS_INITIALIZATION_ERROR);
  } else if (!parsed) {
    // Bad bytes from the caller are an error result, not a crash of the app.
    LOG(ERROR) << "nativeRun: session parameters do not parse";
    result.set_status(vesko::STATUS_INITIALIZATION_ERROR);
  } else {
    result.set_status(static_cast<vesko::StatusCode>(
        recognizer->Run(session_params, result.mutable_recognizer_info())));
  }
  return speech::NewSerializedByteArray(env, result);
}

// Whether this thread is in the recognizer's own read or an event handler.
JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeInOwnSession(JNIEnv*, jobject,
                                                                        jlong handle) {
  const JNIRecognizer* recognizer = FromHandle(handle);
  return recognizer != nullptr && vesko::t_in_callback_of == recognizer;
}

// Cancels the session under way, if any, without waiting: the answer, when
// not 0, is what cancel() then awaits outside its lock (nativeAwaitCancel),
// since a read or handler under way may itself call cancel() or delete().
JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeCancel(JNIEnv*, jobject,
                                                                  jlong handle) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer == nullptr) return 0;
  vesko::CallGate::Wait wait = recognizer->CancelWithoutWaiting();
  if (wait.empty()) return 0;
  // Without memory for it the cancel holds and only the wait is lost.
  auto* held = new (std::nothrow) vesko::CallGate::Wait(std::move(wait));
  return reinterpret_cast<intptr_t>(held);
}

// Returns once the reads and handlers that were under way on other threads
// when nativeCancel came have finished; frees what nativeCancel handed out.
JNIEXPORT void JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeAwaitCancel(JNIEnv*, jclass,
                                                                       jlong wait) {
  std::unique_ptr<vesko::CallGate::Wait> held(
      reinterpret_cast<vesko::CallGate::Wait*>(static_cast<intptr_t>(wait)));
  if (held != nullptr) held->Await();
}

JNIEXPORT void JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeDelete(JNIEnv* env, jobject,
                                                                  jlong handle) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer == nullptr) return;
  std::shared_ptr<vesko::ResourceManager> manager = recognizer->TakeManager();
  recognizer->Release(env);
  delete recognizer;
}

}  // extern "C"
