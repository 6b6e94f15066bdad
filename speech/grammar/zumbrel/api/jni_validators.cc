/*
 * Lets a Java object score and canonicalize some argument types, and leaves the others to the
 * native validators. Score and Canonicalize parse the tag, ask JavaEnvFor whether Java handles the
 * type on this thread, look up the callback by name and call it. An exception from a callback is
 * cleared before native code goes on, whereas the array readers leave theirs pending for the Java
 * caller. Types must be registered with AddJavaValidator before they reach Java.
 */
#include "speech/grammar/zumbrel/api/jni_validators.h"

#include "base/logging.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/portable/jni/jni_utils.h"

namespace speech {
namespace zumbrel {
namespace {

// JNI finds a method by its exact descriptor, so these must change together with the Java
// declarations: two Strings in, a float or a String out.
constexpr char kGetPosteriorSignature[] = "(Ljava/lang/String;Ljava/lang/String;)F";
constexpr char kCanonicalizeSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";

// Reads element i of a String[] into *out; *present is false for a null
// element. False, with the VM's exception left pending for the Java caller,
// when the VM cannot give the element or its characters (out of memory).
bool ReadElement(JNIEnv* env, jobjectArray array, jsize i, std::string* out, bool* present) {
  *present = false;
  jstring element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
  // Must come before the null test: a failed read and a null element both give null, and only the
  // exception tells them apart.
  if (env->ExceptionCheck()) {
    LOG(ERROR) << "UserValidators: cannot read element " << i << " of a String[]";
    return false;
  }
  if (element == nullptr) return true;
  bool read = false;
  {
    // The inner scope releases the characters before the reference to their string is deleted.
    ScopedUtfChars chars(env, element);
    read = chars.ok() && !env->ExceptionCheck();
    if (read) *out = chars.str();
  }
  // Local references otherwise last until the native method returns, so a long array would pile up
  // one for each element.
  env->DeleteLocalRef(element);
  if (!read) {
    LOG(ERROR) << "UserValidators: cannot read the characters of element " << i
               << " of a String[]";
    return false;
  }
  *present = true;
  return true;
}

// Logs, describes and clears a pending exception of a callback; true when
// there was one.
bool ClearException(JNIEnv* env, const char* callback) {
  // Most JNI functions must not be called while an exception is pending, so callers run this
  // straight after the callback.
  if (!env->ExceptionCheck()) return false;
  LOG(ERROR) << "Exception thrown from UserValidators." << callback << "()";
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// The method of obj's class, or null (logged, its exception cleared) when the
// class has no such method, e.g. an app build that renamed or removed it.
jmethodID CallbackMethod(JNIEnv* env, jobject obj, const char* name, const char* signature) {
  jclass clss = env->GetObjectClass(obj);
  jmethodID method = clss == nullptr ? nullptr : env->GetMethodID(clss, name, signature);
  // The method ID stays valid without this reference, because obj keeps its class loaded.
  if (clss != nullptr) env->DeleteLocalRef(clss);
  if (method == nullptr) {
    // A failed lookup leaves an exception such as NoSuchMethodError pending, which would disturb
    // the JNI calls that follow.
    if (env->ExceptionCheck()) env->ExceptionClear();
    LOG(ERROR) << "UserValidators." << name << signature
               << " is not a method of the Java validators object; the Java type is "
                  "treated as if the method threw";
  }
  return method;
}

jsize LengthOf(JNIEnv* env, jobjectArray array) {
  return array == nullptr ? 0 : env->GetArrayLength(array);
}

}  // namespace

JNIEnv* GetJniEnv(JavaVM* vm) {
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  // GetEnv only looks up the thread's environment and does not attach the thread, so a detached
  // one gets null here.
  const jint status = vm->GetEnv(&env, JNI_VERSION_1_2);
  if (status != JNI_OK) {
    LOG(ERROR) << "GetEnv failed, status = " << status;
    return nullptr;
  }
  return static_cast<JNIEnv*>(env);
}

bool JavaStringArrayToSet(JNIEnv* env, jobjectArray array, std::set<std::string>* set) {
  set->clear();
  const jsize length = LengthOf(env, array);
  for (jsize i = 0; i < length; ++i) {
    std::string value;
    bool present = false;
    if (!ReadElement(env, array, i, &value, &present)) {
      // Drops the elements read so far, so the caller never sees part of the array.
      set->clear();
      return false;
    }
    if (present) set->insert(value);
  }
  return true;
}

bool JavaStringArraysToMap(JNIEnv* env, jobjectArray keys, jobjectArray values,
                           std::map<std::string, std::string>* map) {
  map->clear();
  const jsize length = LengthOf(env, keys);
  // No exception is pending on this path. A null array counts as length 0, so null keys with empty
  // values pass and give an empty map.
  if (length != LengthOf(env, values)) return false;
  for (jsize i = 0; i < length; ++i) {
    std::string key, value;
    bool key_present = false, value_present = false;
    // The short circuit matters: after a failed key an exception is pending, and the value must
    // not be read.
    if (!ReadElement(env, keys, i, &key, &key_present) ||
        !ReadElement(env, values, i, &value, &value_present)) {
      map->clear();
      return false;
    }
    // A pair with a null side has nothing to map.
    if (key_present && value_present) (*map)[key] = value;
  }
  return true;
}

JNIValidators::JNIValidators(JNIEnv* env, jobject obj) {
  // The VM is kept, not env, because a JNIEnv is valid only on its own thread and later calls may
  // come from others.
  const jint status = env->GetJavaVM(&vm_);
  if (status != JNI_OK) {
    LOG(ERROR) << "GetJavaVM failed, status = " << status;
    vm_ = nullptr;
  }
  // The obj passed in may be a local reference that ends with the native call; the global one
  // lasts until it is deleted.
  obj_ = env->NewGlobalRef(obj);
}

JNIValidators::~JNIValidators() {
  // The destroying thread may not be the one that built the object, so its own environment is
  // fetched.
  JNIEnv* env = GetJniEnv(vm_);
  if (env != nullptr && obj_ != nullptr) env->DeleteGlobalRef(obj_);
}

Status JNIValidators::Init(const ZumbrelConfig& config) { return UserValidators::Init(config); }

JNIEnv* JNIValidators::JavaEnvFor(const std::string& type) {
  // A null result sends the caller on to the native validators, and that includes a Java type when
  // there is no environment.
  if (obj_ == nullptr || !java_types_.contains(type)) return nullptr;
  return GetJniEnv(vm_);
}

float JNIValidators::Score(const std::string& tag, const std::string& value) {
  std::string type, name;
  int32_t word_limit = -1;
  if (ParseArgumentTag(tag, &type, &word_limit, &name)) {
    // Applies to every tag that parses, before the type is considered: three words under a limit
    // of 2 score 0 without a call to Java. -1 means no limit.
    if (word_limit != -1 && CountWords(value) > word_limit) return 0.0f;
    if (JNIEnv* env = JavaEnvFor(type)) {
      const jmethodID method =
          CallbackMethod(env, obj_, "getPosterior", kGetPosteriorSignature);
      if (method == nullptr) return 0.0f;
      jstring jtype = env->NewStringUTF(type.c_str());
      jstring jvalue = env->NewStringUTF(value.c_str());
      const jfloat posterior = env->CallFloatMethod(obj_, method, jtype, jvalue);
      // The returned float means nothing if Java threw, so this is settled before posterior is
      // used.
      const bool threw = ClearException(env, "getPosterior");
      // Frees the strings now, since many scores may be computed within one native call.
      env->DeleteLocalRef(jtype);
      env->DeleteLocalRef(jvalue);
      return threw ? 0.0f : posterior;
    }
  }
  return UserValidators::Score(tag, value);
}

bool JNIValidators::Canonicalize(const std::string& tag, const std::string& value,
                                 std::string* out) {
  std::string type, name;
  int32_t word_limit = -1;
  if (ParseArgumentTag(tag, &type, &word_limit, &name)) {
    if (JNIEnv* env = JavaEnvFor(type)) {
      const jmethodID method =
          CallbackMethod(env, obj_, "canonicalize", kCanonicalizeSignature);
      jstring result = nullptr;
      // A missing method counts as a throw. Unlike in Score, where that gives 0, it leads here to
      // the native validators.
      bool threw = method == nullptr;
      if (method != nullptr) {
        jstring jtype = env->NewStringUTF(type.c_str());
        jstring jvalue = env->NewStringUTF(value.c_str());
        result = static_cast<jstring>(env->CallObjectMethod(obj_, method, jtype, jvalue));
        threw = ClearException(env, "canonicalize");
        env->DeleteLocalRef(jtype);
        env->DeleteLocalRef(jvalue);
      }
      if (!threw && result != nullptr) {
        {
          // The copy into out is made while the characters are held, and they are released before
          // result is deleted.
          ScopedUtfChars chars(env, result);
          *out = chars.str();
        }
        env->DeleteLocalRef(result);
        return true;
      }
      // No canonical form from Java: the native validators decide.
    }
  }
  return UserValidators::Canonicalize(tag, value, out);
}

bool JNIValidators::HasValidator(const std::string& type) {
  // Looks only at registration, so a Java type counts even on a thread where JavaEnvFor would give
  // null.
  return java_types_.contains(type) || UserValidators::HasValidator(type);
}

}  // namespace zumbrel
}  // namespace speech
