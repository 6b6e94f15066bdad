// The user validators of a Java UserValidators object: the native kinds of
// UserValidators, plus argument types that the Java object scores and
// canonicalizes itself through its getPosterior and canonicalize methods.
#ifndef SPEECH_GRAMMAR_ZUMBREL_API_JNI_VALIDATORS_H_
#define SPEECH_GRAMMAR_ZUMBREL_API_JNI_VALIDATORS_H_

#include <jni.h>

#include <map>
#include <set>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {

// The calling thread's environment from vm, or null (logged when GetEnv
// fails, e.g. on a thread that is not attached).
JNIEnv* GetJniEnv(JavaVM* vm);

// The strings of a String[], as a set; null elements are skipped and a null
// array is empty. False, with an empty set, when the VM cannot give an
// element (logged; its exception, e.g. out of memory, is left pending).
bool JavaStringArrayToSet(JNIEnv* env, jobjectArray array, std::set<std::string>* set);
// keys[i] -> values[i]; a later duplicate key overwrites an earlier one.
// False, with an empty map, when the arrays differ in length or, as above,
// an element cannot be read (then with the exception pending).
bool JavaStringArraysToMap(JNIEnv* env, jobjectArray keys, jobjectArray values,
                           std::map<std::string, std::string>* map);

class JNIValidators : public UserValidators {
 public:
  // Keeps a global reference to obj, the Java UserValidators object.
  JNIValidators(JNIEnv* env, jobject obj);
  ~JNIValidators() override;

  // The contact settings of UserValidators.
  Status Init(const ZumbrelConfig& config) override;
  // Java types: 0 for a value over the tag's word limit, else the Java
  // getPosterior (0 when it throws or the object has no such method). Other
  // types: the native validators.
  float Score(const std::string& tag, const std::string& value) override;
  // Java types: the Java canonicalize; a throw, a missing method or a null
  // result falls back to the native validators, as do other types.
  bool Canonicalize(const std::string& tag, const std::string& value, std::string* out) override;
  bool HasValidator(const std::string& type) override;

  void AddJavaValidator(const std::string& type) { java_types_.insert(type); }

 private:
  // The environment for a callback on type, or null when type is not a
  // Java type or no environment is available.
  JNIEnv* JavaEnvFor(const std::string& type);

  JavaVM* vm_ = nullptr;
  jobject obj_ = nullptr;
  absl::flat_hash_set<std::string> java_types_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_API_JNI_VALIDATORS_H_
