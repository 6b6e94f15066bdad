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
  // Null, with the VM's error cleared and logged, when the Java object lacks
  // a method the engine calls ("read" and the four handlers) or the VM has
  // no memory for the recognizer's references.
  static JNIRecognizer* Create(JNIEnv* env, jobject obj) {
    jclass clss = env->GetObjectClass(obj);
    Methods methods;
    const char* missing = methods.Find(env, clss);
    if (missing != nullptr) {
      env->ExceptionClear();
      env->DeleteLocalRef(clss);
      LOG(ERROR) << "AbstractRecognizer: the Java object has no method " << missing
                 << "; no recognizer made";
      return nullptr;
    }
    // Our own AbstractRecognizer's screens for the engine's calls, which drop
    // a call that a cancel overtook on its way into Java; a class without
    // them is called directly.
    env->DeleteLocalRef(clss);
    methods.FindScreens(env);
    jobject ref = env->NewGlobalRef(obj);
    if (ref == nullptr) {
      env->ExceptionClear();
      LOG(ERROR) << "AbstractRecognizer: no memory for a global reference; no recognizer made";
      return nullptr;
    }
    auto* recognizer = new (std::nothrow) JNIRecognizer(ref, methods);
    if (recognizer == nullptr) {
      env->DeleteGlobalRef(ref);
      LOG(ERROR) << "AbstractRecognizer: out of memory; no recognizer made";
    }
    return recognizer;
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
    if (env == nullptr) {
      LOG(ERROR) << "ZorbelRecognizer.read(): this engine thread cannot call Java; the audio "
                    "stream is broken";
      return -1;
    }
    if (!buffer_.Reserve(env, count)) {
      env->ExceptionClear();
      LOG(ERROR) << "ZorbelRecognizer.read(): no Java memory for the read's byte[" << count
                 << "]; the audio stream is broken";
      return -1;
    }
    env->ExceptionClear();
    // A cancel that came while this read was on its way ends the audio here,
    // and one that comes on the way into Java in the read screen.
    if (!CallGate::EnterCurrentCall()) return kCanceled;
    jint result;
    {
      InCallback in_read(this);
      if (methods_.read_screen != nullptr) {
        const jlong answer = env->CallLongMethod(obj_, methods_.read_screen, buffer_.get());
        if (answer == kCanceledRead) return kCanceled;
        result = static_cast<jint>(answer);
      } else {
        result = env->CallIntMethod(obj_, methods_.read, buffer_.get());
      }
    }
    if (env->ExceptionCheck()) {
      LOG(ERROR) << "Exception thrown from ZorbelRecognizer.read()";
      env->ExceptionDescribe();
      env->ExceptionClear();
      return -1;
    }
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
    if (bytes == nullptr) {
      env->ExceptionClear();
      LOG(ERROR) << "ZorbelRecognizer.read(): no memory for the read's bytes; the audio "
                    "stream is broken";
      return -1;
    }
    memcpy(buffer, bytes, result);
    buffer_.ReleaseBytes(env);
    return result;
  }

  // Read and the handlers enter the session's call gate just before they
  // call into Java.
  bool EntersCallGate() const override { return true; }

  void handleRecognitionEvent(const RecognitionEvent& event) override {
    Deliver(kRecognition, event);
  }
  void handleEndpointerEvent(const EndpointerEvent& event) override {
    Deliver(kEndpointer, event);
  }
  void handleAudioLevelEvent(const AudioLevelEvent& event) override {
    Deliver(kAudioLevel, event);
  }
  void handleHotwordEvent(const HotwordEvent& event) override { Deliver(kHotword, event); }

 private:
  // The event kinds, in the order of AbstractRecognizer's event screen.
  enum Kind { kRecognition, kEndpointer, kAudioLevel, kHotword, kKinds };
  static constexpr const char* kHandlerNames[kKinds] = {
      "handleRecognitionEvent", "handleEndpointerEvent", "handleAudioLevelEvent",
      "handleHotwordEvent"};

  // What the read screen answers for a read that a cancel overtook.
  static constexpr jlong kCanceledRead = std::numeric_limits<jlong>::min();

  struct Methods {
    jmethodID read = nullptr;
    jmethodID handlers[kKinds] = {};
    jmethodID read_screen = nullptr;
    jmethodID event_screen = nullptr;

    // The name of the first method the class lacks, or null.
    const char* Find(JNIEnv* env, jclass clss) {
      if (clss == nullptr) return "(no class)";
      read = env->GetMethodID(clss, "read", "([B)I");
      if (read == nullptr) return "read([B)I";
      for (int kind = 0; kind < kKinds; ++kind) {
        handlers[kind] = env->GetMethodID(clss, kHandlerNames[kind], "([B)V");
        if (handlers[kind] == nullptr) return kHandlerNames[kind];
      }
      return nullptr;
    }
    // Private methods of the peer class itself, so looked up there.
    void FindScreens(JNIEnv* env) {
      jclass peer = env->FindClass("com/zorbel/speech/recognizer/AbstractRecognizer");
      if (peer != nullptr) {
        read_screen = env->GetMethodID(peer, "readForEngine", "([B)J");
        if (read_screen != nullptr) {
          event_screen = env->GetMethodID(peer, "eventForEngine", "(I[B)V");
        }
        env->DeleteLocalRef(peer);
      }
      if (event_screen == nullptr) read_screen = nullptr;
      env->ExceptionClear();
    }
  };

  JNIRecognizer(jobject ref, const Methods& methods) : obj_(ref), methods_(methods) {
    SetAudioReader(this);
    AddCallback(this);
  }

  void Deliver(Kind kind, const google::protobuf::MessageLite& event) {
    const char* name = kHandlerNames[kind];
    JNIEnv* env = speech::AttachCurrentThreadEnv();
    if (env == nullptr) {
      LOG(ERROR) << "ZorbelRecognizer." << name
                 << "(): this engine thread cannot call Java; the event is not delivered";
      return;
    }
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
      if (methods_.event_screen != nullptr) {
        env->CallVoidMethod(obj_, methods_.event_screen, static_cast<jint>(kind), jbuf);
      } else {
        env->CallVoidMethod(obj_, methods_.handlers[kind], jbuf);
      }
    }
    if (env->ExceptionCheck()) {
      LOG(ERROR) << "Exception thrown from ZorbelRecognizer." << name << "()";
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
    env->DeleteLocalRef(jbuf);
  }

  const jobject obj_;
  const Methods methods_;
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

// Cancels the session under way, if any, and returns once the reads and
// handler calls under way in Java on other threads have finished, or after
// 100 ms at most (one still running then is dropped as it returns).
JNIEXPORT jint JNICALL
Java_com_zorbel_speech_recognizer_AbstractRecognizer_nativeCancel(JNIEnv*, jobject,
                                                                  jlong handle) {
  JNIRecognizer* recognizer = FromHandle(handle);
  if (recognizer == nullptr) return 0;
  return recognizer->Cancel();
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
