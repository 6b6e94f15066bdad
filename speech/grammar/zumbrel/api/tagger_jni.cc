// The JNI exports of com.zorbel.speech.grammar.zumbrel's ActionFrame,
// ActionFrameManager, Tagger and UserValidators. Native objects cross as
// long handles owned by their Java peers; configurations and results cross
// as serialized messages. A zero handle where an object is needed is logged
// and the call does nothing (or returns 0, or an empty result).
#include <jni.h>

#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "base/logging.h"
#include "speech/grammar/zumbrel/action_frame.h"
#include "speech/grammar/zumbrel/api/jni_validators.h"
#include "speech/grammar/zumbrel/api/validators/trovelin_validator.h"
#include "speech/grammar/zumbrel/hypotheses.h"
#include "speech/grammar/zumbrel/mmap_action_frame.h"
#include "speech/grammar/zumbrel/tagger.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"
#include "speech/grammar/zumbrel/zumbrel_tagger_results.pb.h"
#include "speech/portable/jni/jni_utils.h"

// Status errors that no input causes end the process.
#define ZUMBREL_CHECK_OK(expr)             \
  do {                                     \
    const ::speech::Status res__ = (expr); \
    CHECK(!res__.IsError()) << res__;      \
  } while (0)

namespace speech {
namespace zumbrel {
namespace {

// The step through intptr_t narrows the 64-bit jlong to the pointer's width where pointers are 32
// bits. The cast neither checks nor adjusts anything, so T must be exactly the type that ToHandle
// was given.
template <typename T>
T* FromHandle(jlong handle) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(handle));
}

// The reverse of FromHandle. A null pointer becomes 0, the value that Live reports as missing.
template <typename T>
jlong ToHandle(T* object) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(object));
}

// The object of a handle, or null (logged) for 0.
template <typename T>
T* Live(jlong handle, const char* method, const char* what) {
  // Only 0 is recognized here. The Java peer must not pass a handle again after its nativeDelete,
  // since a stale one looks like any other.
  T* object = FromHandle<T>(handle);
  if (object == nullptr) LOG(ERROR) << method << " error, msg: null " << what << " handle";
  return object;
}

// call(), or `failed` (logged) when memory runs out in it: frames, taggers
// and texts come from the app, and the exception must not leave the native
// frame.
template <typename R, typename Call>
R UnlessOutOfMemory(const char* method, R failed, Call call) {
  // Objects that the call holds in a unique_ptr are freed while the exception unwinds, before the
  // line is logged. R is deduced from `failed`, so callers pass a value of the exact JNI type,
  // such as jlong{0}.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << method << " error, msg: out of memory";
    return failed;
  }
}

// The message name without its package, for log lines: "a.b.Config" has its last dot at 3 and
// gives "Config". A name without a dot is returned whole.
std::string TypeName(const google::protobuf::MessageLite& message) {
  const std::string full = message.GetTypeName();
  const size_t dot = full.rfind('.');
  return dot == std::string::npos ? full : full.substr(dot + 1);
}

// Parses a configuration array; wire-level garbage is refused (logged),
// missing required fields are not: absent messages read as defaults.
bool ReadConfig(JNIEnv* env, jbyteArray array, const char* method,
                google::protobuf::MessageLite* message) {
  // Tested before the elements are requested, because JNI does not accept a null array there.
  if (array == nullptr) {
    LOG(ERROR) << method << " error, msg: null " << TypeName(*message);
    return false;
  }
  ScopedByteArrayElements bytes(env, array);
  // Even an array that is not null can fail here, when the VM cannot provide its elements.
  if (!bytes.ok()) {
    LOG(ERROR) << method << " error, msg: no " << TypeName(*message);
    return false;
  }
  if (!message->ParsePartialFromArray(bytes.data(), bytes.size())) {
    LOG(ERROR) << method << " error, msg: unparsable " << TypeName(*message);
    return false;
  }
  return true;
}

// Lets Java parse a result as usual when an argument is missing, instead of having to handle null.
jbyteArray EmptyResults(JNIEnv* env) {
  ZumbrelTaggerResults results;
  return NewSerializedByteArray(env, results);
}

// The common body of nativeTag and nativeTagAndGetNBest, which differ in n and in the method name
// used for logging. A missing handle or text gives empty results, while running out of memory
// gives null.
jbyteArray TagAndGetNBest(JNIEnv* env, jlong tagger_handle, jlong frame_handle,
                          jlong validators_handle, jstring jtext, int n, const char* method) {
  // The three handles are looked up before any is tested, so each missing one gets its own log
  // line.
  const Tagger* tagger = Live<Tagger>(tagger_handle, method, "tagger");
  const ActionFrame* frame = Live<ActionFrame>(frame_handle, method, "action frame");
  JNIValidators* validators = Live<JNIValidators>(validators_handle, method, "user validators");
  if (tagger == nullptr || frame == nullptr || validators == nullptr) return EmptyResults(env);
  ScopedUtfChars chars(env, jtext);
  if (!chars.ok()) {
    LOG(ERROR) << method << " error, msg: null text";
    return EmptyResults(env);
  }
  // The cast makes R a jbyteArray; a bare nullptr would deduce nullptr_t, which cannot carry the
  // result.
  return UnlessOutOfMemory(method, static_cast<jbyteArray>(nullptr), [&] {
    const std::string text = chars.str();
    // Local to the call, so no hypotheses carry over from one text to the next.
    Hypotheses hypotheses;
    // Whatever the hypotheses hold afterwards is ranked.
    tagger->Tag(*frame, text, validators, &hypotheses);
    ZumbrelTaggerResults results;
    hypotheses.GetNBest(n, &results);
    return NewSerializedByteArray(env, results);
  });
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech

using speech::IsNullArgument;
using speech::ScopedUtfChars;
using speech::Status;
using speech::zumbrel::ActionFrame;
using speech::zumbrel::ActionFrameManager;
using speech::zumbrel::ActionSetConfig;
using speech::zumbrel::FromHandle;
using speech::zumbrel::JNIValidators;
using speech::zumbrel::Live;
using speech::zumbrel::MMapActionFrameManager;
using speech::zumbrel::Tagger;
using speech::zumbrel::UnlessOutOfMemory;
using speech::zumbrel::ToHandle;
using speech::zumbrel::ZumbrelConfig;

extern "C" {

// ActionFrame

JNIEXPORT void JNICALL
Java_com_zorbel_speech_grammar_zumbrel_ActionFrame_nativeDelete(JNIEnv*, jclass, jlong frame) {
  // Deleting null does nothing, so a zero handle needs no check or log line here. The same holds
  // for the other nativeDelete functions.
  delete FromHandle<ActionFrame>(frame);
}

// ActionFrameManager

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_grammar_zumbrel_ActionFrameManager_nativeCreate(JNIEnv*, jclass) {
  // The Java peer owns the manager from here on and must pass the handle to nativeDelete once.
  return ToHandle(new ActionFrameManager);
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_ActionFrameManager_nativeDelete(
    JNIEnv*, jclass, jlong manager) {
  // Managers made by nativeCreateFromMMap end here too, as pointers to the base class.
  // ActionFrameManager therefore needs a virtual destructor for the derived part to be destroyed.
  delete FromHandle<ActionFrameManager>(manager);
}

// Writes the combination of a and b into a new frame with a handle of its own. The peers of a and
// b still own their frames and delete them separately.
JNIEXPORT jlong JNICALL Java_com_zorbel_speech_grammar_zumbrel_ActionFrameManager_nativeCombine(
    JNIEnv*, jclass, jlong manager_handle, jlong a_handle, jlong b_handle) {
  constexpr char kMethod[] = "nativeCombine";
  ActionFrameManager* manager = Live<ActionFrameManager>(manager_handle, kMethod, "manager");
  const ActionFrame* a = Live<ActionFrame>(a_handle, kMethod, "action frame");
  const ActionFrame* b = Live<ActionFrame>(b_handle, kMethod, "action frame");
  if (manager == nullptr || a == nullptr || b == nullptr) return 0;
  // The return type is spelled out because the lambda returns both a plain 0 and a jlong, from
  // which none could be deduced.
  return UnlessOutOfMemory(kMethod, jlong{0}, [&]() -> jlong {
    // Held by a unique_ptr so that an error status or an exception frees the frame. It is released
    // to Java only once Combine has succeeded.
    auto frame = std::make_unique<ActionFrame>();
    const Status status = manager->Combine(*a, *b, frame.get());
    if (status.IsError()) {
      LOG(ERROR) << kMethod << " error, msg: " << status.Message();
      return 0;
    }
    return ToHandle(frame.release());
  });
}

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_grammar_zumbrel_ActionFrameManager_nativeLoadActionFrame(
    JNIEnv* env, jclass, jlong manager_handle, jbyteArray config) {
  constexpr char kMethod[] = "nativeLoadActionFrame";
  ActionFrameManager* manager = Live<ActionFrameManager>(manager_handle, kMethod, "manager");
  if (manager == nullptr) return 0;
  return UnlessOutOfMemory(kMethod, jlong{0}, [&]() -> jlong {
    // Parsed inside the guarded call, since a large configuration can itself exhaust memory.
    ActionSetConfig set;
    // ReadConfig has already logged the reason, so nothing is added here.
    if (!speech::zumbrel::ReadConfig(env, config, kMethod, &set)) return 0;
    auto frame = std::make_unique<ActionFrame>();
    const Status status = manager->LoadActionFrame(set, frame.get());
    if (status.IsError()) {
      LOG(ERROR) << kMethod << " error, msg: " << status.Message();
      return 0;
    }
    // Ownership passes to Java only after loading succeeded; on the earlier returns the unique_ptr
    // deletes the frame.
    return ToHandle(frame.release());
  });
}

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_grammar_zumbrel_ActionFrameManager_nativeCreateFromMMap(JNIEnv* env, jclass,
                                                                               jstring path) {
  ScopedUtfChars chars(env, path);
  // Covers a null path, and nothing is constructed before the path has been read.
  if (!chars.ok()) {
    LOG(ERROR) << "nativeCreateFromMMap error, msg: null path";
    return 0;
  }
  return UnlessOutOfMemory("nativeCreateFromMMap", jlong{0}, [&]() -> jlong {
    auto manager = std::make_unique<MMapActionFrameManager>(chars.str());
    // Init reports failure by status and not by exception, so it has to be checked before the
    // manager is handed out.
    const Status status = manager->Init();
    if (status.IsError()) {
      LOG(ERROR) << "nativeCreateFromMMap error, msg: " << status.Message();
      return 0;
    }
    // The explicit type converts the pointer to the base class before it becomes a number. The
    // other functions read the handle back as an ActionFrameManager without adjustment, so a
    // number made from the derived pointer would be right only if both addresses were equal.
    return ToHandle<ActionFrameManager>(manager.release());
  });
}

// Tagger

JNIEXPORT jlong JNICALL Java_com_zorbel_speech_grammar_zumbrel_Tagger_nativeConstruct(
    JNIEnv* env, jclass, jbyteArray config_bytes) {
  constexpr char kMethod[] = "nativeConstruct";
  return UnlessOutOfMemory(kMethod, jlong{0}, [&]() -> jlong {
    ZumbrelConfig config;
    if (!speech::zumbrel::ReadConfig(env, config_bytes, kMethod, &config)) return 0;
    // Construction cannot report an error, so Init follows and decides. Java gets a handle only
    // for a tagger whose Init succeeded, and otherwise 0.
    auto tagger = std::make_unique<Tagger>(config);
    const Status status = tagger->Init();
    if (status.IsError()) {
      LOG(ERROR) << kMethod << " error, msg: " << status.Message();
      return 0;
    }
    return ToHandle(tagger.release());
  });
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_Tagger_nativeDelete(JNIEnv*, jclass,
                                                                                  jlong tagger) {
  delete FromHandle<Tagger>(tagger);
}

JNIEXPORT jbyteArray JNICALL Java_com_zorbel_speech_grammar_zumbrel_Tagger_nativeTagAndGetNBest(
    JNIEnv* env, jclass, jlong tagger, jlong frame, jlong validators, jstring text, jint n) {
  return speech::zumbrel::TagAndGetNBest(env, tagger, frame, validators, text, n,
                                         "nativeTagAndGetNBest");
}

JNIEXPORT jbyteArray JNICALL Java_com_zorbel_speech_grammar_zumbrel_Tagger_nativeTag(
    JNIEnv* env, jclass, jlong tagger, jlong frame, jlong validators, jstring text) {
  // The same path as nativeTagAndGetNBest with n fixed at 1, so Java receives the same message
  // type from both.
  return speech::zumbrel::TagAndGetNBest(env, tagger, frame, validators, text, 1, "nativeTag");
}

// UserValidators

JNIEXPORT jlong JNICALL Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeCreate(
    JNIEnv* env, jobject obj, jbyteArray config_bytes) {
  ZumbrelConfig config;
  // An unreadable configuration is the caller's input, so it gives 0, whereas an error status from
  // Init below ends the process.
  if (!speech::zumbrel::ReadConfig(env, config_bytes, "nativeCreate", &config)) return 0;
  // obj is the UserValidators instance itself, as the method is not static. It is a local
  // reference that ends with this call, so JNIValidators cannot keep it as it is and needs a
  // reference of its own.
  auto validators = std::make_unique<JNIValidators>(env, obj);
  ZUMBREL_CHECK_OK(validators->Init(config));
  return ToHandle(validators.release());
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeDelete(
    JNIEnv*, jobject, jlong validators) {
  delete FromHandle<JNIValidators>(validators);
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeAddJavaValidator(
    JNIEnv* env, jobject, jlong handle, jstring type) {
  JNIValidators* validators = Live<JNIValidators>(handle, "nativeAddJavaValidator", "validators");
  // The handle is tested first, so with a zero handle only that is logged and the type is not
  // examined.
  if (validators == nullptr || IsNullArgument(type, "UserValidators.addJavaValidator", "type")) {
    return;
  }
  ScopedUtfChars chars(env, type);
  // The type is known not to be null here, so this is the case of a VM that cannot provide the
  // characters.
  if (!chars.ok()) return;
  validators->AddJavaValidator(chars.str());
}

JNIEXPORT void JNICALL
Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeAddTrovelinValidator(
    JNIEnv* env, jobject, jlong handle, jstring type, jstring library_path, jint option) {
  JNIValidators* validators =
      Live<JNIValidators>(handle, "nativeAddTrovelinValidator", "validators");
  // Log lines about null arguments name the Java method that the app called, while those about
  // handles name the native one.
  constexpr char kCall[] = "UserValidators.addTrovelinValidator";
  if (validators == nullptr || IsNullArgument(type, kCall, "type") ||
      IsNullArgument(library_path, kCall, "library path")) {
    return;
  }
  ScopedUtfChars type_chars(env, type);
  ScopedUtfChars path_chars(env, library_path);
  // A type other than "TIME" adds nothing: with "DATE" the function returns before a
  // TrovelinValidator is created.
  if (validators == nullptr || type_chars.str() != "TIME") return;
  // A library that cannot be loaded leaves the validators as they were.
  validators->AddTrovelinValidator(
      new speech::zumbrel::TrovelinValidator(type_chars.str(), path_chars.str(), option));
}

JNIEXPORT void JNICALL
Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeAddMapBasedValidator(
    JNIEnv* env, jobject, jlong handle, jstring type, jobjectArray keys, jobjectArray values) {
  constexpr char kMethod[] = "nativeAddMapBasedValidator";
  JNIValidators* validators = Live<JNIValidators>(handle, kMethod, "validators");
  constexpr char kCall[] = "UserValidators.addMapBasedValidator";
  // Tested left to right, so only the first null argument is reported.
  if (validators == nullptr || IsNullArgument(type, kCall, "type") ||
      IsNullArgument(keys, kCall, "keys") || IsNullArgument(values, kCall, "values")) {
    return;
  }
  ScopedUtfChars chars(env, type);
  if (!chars.ok()) return;
  // Entry i pairs keys[i] with values[i], and a pair with a null on either side is skipped: keys
  // {a, b} with values {x, null} give only a to x.
  std::map<std::string, std::string> map;
  if (!speech::zumbrel::JavaStringArraysToMap(env, keys, values, &map)) {
    // An unreadable element was logged and its exception is left for Java.
    if (!env->ExceptionCheck()) {
      // Without a pending exception the VM did its part, which leaves the lengths as the cause,
      // such as two keys with one value.
      LOG(ERROR) << kMethod << " error, msg: keys and values differ in length";
    }
    return;
  }
  // Reached only with a readable type and a complete map. An error status here ends the process
  // instead of being returned to Java.
  ZUMBREL_CHECK_OK(validators->AddMapBasedValidator(chars.str(), map));
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeAddUserValidator(
    JNIEnv* env, jobject, jlong handle, jstring type, jobjectArray values) {
  JNIValidators* validators = Live<JNIValidators>(handle, "nativeAddUserValidator", "validators");
  constexpr char kCall[] = "UserValidators.addUserValidator";
  if (validators == nullptr || IsNullArgument(type, kCall, "type") ||
      IsNullArgument(values, kCall, "values")) {
    return;
  }
  ScopedUtfChars chars(env, type);
  if (!chars.ok()) return;
  // Null elements are skipped and duplicates merge, so {a, null, b, a} adds just a and b.
  std::set<std::string> set;
  // The failed element is already logged and its exception is still pending. Returning at once
  // lets Java throw it and avoids JNI calls that are not allowed meanwhile.
  if (!speech::zumbrel::JavaStringArrayToSet(env, values, &set)) return;
  ZUMBREL_CHECK_OK(validators->AddUserValidator(chars.str(), set));
}

JNIEXPORT void JNICALL Java_com_zorbel_speech_grammar_zumbrel_UserValidators_nativeSetContacts(
    JNIEnv* env, jobject, jlong handle, jobjectArray contacts) {
  JNIValidators* validators = Live<JNIValidators>(handle, "nativeSetContacts", "validators");
  if (validators == nullptr || IsNullArgument(contacts, "UserValidators.setContacts", "contacts")) {
    return;
  }
  std::set<std::string> set;
  // One unreadable contact stops the whole update before SetContacts, so no partial list is ever
  // applied.
  if (!speech::zumbrel::JavaStringArrayToSet(env, contacts, &set)) return;
  ZUMBREL_CHECK_OK(validators->SetContacts(set));
}

}  // extern "C"
