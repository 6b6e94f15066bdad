#include "speech/grammar/zumbrel/api/jni_validators.h"

#include "base/logging.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/portable/jni/jni_utils.h"

namespace speech {
namespace zumbrel {
namespace {

constexpr char kGetPosteriorSignature[] = "(Ljava/lang/String;Ljava/lang/String;)F";
constexpr char kCanonicalizeSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";

// Element i of a String[] as a string; false for a null element.
bool ReadElement(JNIEnv* env, jobjectArray array, jsize i, std::string* out) {
  jstring element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
  CHECK(!env->ExceptionOccurred());
  if (element == nullptr) return false;
  {
    ScopedUtfChars chars(env, element);
    CHECK(!env->ExceptionOccurred());
    *out = chars.str();
  }
  env->DeleteLocalRef(element);
  return true;
}

// Logs, describes and clears a pending exception of a callback; true when
// there was one.
bool ClearException(JNIEnv* env, const char* callback) {
  if (!env->ExceptionCheck()) return false;
  LOG(ERROR) << "Exception thrown from UserValidators." << callback << "()";
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

jsize LengthOf(JNIEnv* env, jobjectArray array) {
  return array == nullptr ? 0 : env->GetArrayLength(array);
}

}  // namespace

JNIEnv* GetJniEnv(JavaVM* vm) {
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  const jint status = vm->GetEnv(&env, JNI_VERSION_1_2);
  if (status != JNI_OK) {
    LOG(ERROR) << "GetEnv failed, status = " << status;
    return nullptr;
  }
  return static_cast<JNIEnv*>(env);
}

std::set<std::string> JavaStringArrayToSet(JNIEnv* env, jobjectArray array) {
  std::set<std::string> set;
  const jsize length = LengthOf(env, array);
  for (jsize i = 0; i < length; ++i) {
    std::string value;
    if (ReadElement(env, array, i, &value)) set.insert(value);
  }
  return set;
}

bool JavaStringArraysToMap(JNIEnv* env, jobjectArray keys, jobjectArray values,
                           std::map<std::string, std::string>* map) {
  map->clear();
  const jsize length = LengthOf(env, keys);
  if (length != LengthOf(env, values)) return false;
  for (jsize i = 0; i < length; ++i) {
    std::string key, value;
    // A pair with a null side has nothing to map.
    if (ReadElement(env, keys, i, &key) && ReadElement(env, values, i, &value)) {
      (*map)[key] = value;
    }
  }
  return true;
}

JNIValidators::JNIValidators(JNIEnv* env, jobject obj) {
  const jint status = env->GetJavaVM(&vm_);
  if (status != JNI_OK) {
    LOG(ERROR) << "GetJavaVM failed, status = " << status;
    vm_ = nullptr;
  }
  obj_ = env->NewGlobalRef(obj);
}

JNIValidators::~JNIValidators() {
  JNIEnv* env = GetJniEnv(vm_);
  if (env != nullptr && obj_ != nullptr) env->DeleteGlobalRef(obj_);
}

Status JNIValidators::Init(const ZumbrelConfig& config) { return UserValidators::Init(config); }

JNIEnv* JNIValidators::JavaEnvFor(const std::string& type) {
  if (obj_ == nullptr || !java_types_.contains(type)) return nullptr;
  return GetJniEnv(vm_);
}

float JNIValidators::Score(const std::string& tag, const std::string& value) {
  std::string type, name;
  int32_t word_limit = -1;
  if (ParseArgumentTag(tag, &type, &word_limit, &name)) {
    if (word_limit != -1 && CountWords(value) > word_limit) return 0.0f;
    if (JNIEnv* env = JavaEnvFor(type)) {
      jclass clss;
      CHECK(clss = env->GetObjectClass(obj_));
      jmethodID method;
      CHECK(method = env->GetMethodID(clss, "getPosterior", kGetPosteriorSignature));
      jstring jtype = env->NewStringUTF(type.c_str());
      jstring jvalue = env->NewStringUTF(value.c_str());
      const jfloat posterior = env->CallFloatMethod(obj_, method, jtype, jvalue);
      const bool threw = ClearException(env, "getPosterior");
      env->DeleteLocalRef(clss);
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
      jclass clss;
      CHECK(clss = env->GetObjectClass(obj_));
      jmethodID method;
      CHECK(method = env->GetMethodID(clss, "canonicalize", kCanonicalizeSignature));
      jstring jtype = env->NewStringUTF(type.c_str());
      jstring jvalue = env->NewStringUTF(value.c_str());
      jstring result = static_cast<jstring>(env->CallObjectMethod(obj_, method, jtype, jvalue));
      const bool threw = ClearException(env, "canonicalize");
      env->DeleteLocalRef(clss);
      env->DeleteLocalRef(jtype);
      env->DeleteLocalRef(jvalue);
      if (!threw && result != nullptr) {
        {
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
  return java_types_.contains(type) || UserValidators::HasValidator(type);
}

}  // namespace zumbrel
}  // namespace speech
