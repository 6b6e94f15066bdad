// The JNI exports of com.zorbel.speech.context.AbstractContextCompiler: thin
// shims that convert the Java values and call the handle functions of
// context_compiler.h.
#include <jni.h>

#include <string>

#include "base/logging.h"
#include "speech/portable/jni/jni_utils.h"
#include "speech/vesko3/api/context_compiler.h"

extern "C" {

// The returned value owns a native holder; it is freed only by passing it to nativeDelete, once.
JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_context_AbstractContextCompiler_nativeConstruct(JNIEnv*, jobject) {
  return static_cast<jlong>(vesko::ContextCompilerConstruct());
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_context_AbstractContextCompiler_nativeDelete(JNIEnv*, jobject,
                                                                    jlong handle) {
  return vesko::ContextCompilerDelete(handle) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_context_AbstractContextCompiler_nativeInitFromFile(
    JNIEnv* env, jobject, jlong handle, jstring path, jobjectArray dirs) {
  // A zero handle is answered before the Java arguments are looked at, so the log says "not
  // constructed" even when path or dirs is null too. The placeholder arguments are not read,
  // because the handle function returns at its own null check.
  if (handle == 0) return vesko::ContextCompilerInitFromFile(0, "", {}) ? JNI_TRUE : JNI_FALSE;
  // Null references are refused here, before the conversions below use them.
  if (speech::IsNullArgument(path, "AbstractContextCompiler.initFromFile", "path") ||
      speech::IsNullArgument(dirs, "AbstractContextCompiler.initFromFile", "model directories")) {
    return JNI_FALSE;
  }
  const speech::ScopedUtfChars chars(env, path);
  const std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  return vesko::ContextCompilerInitFromFile(handle, chars.str(), dir_list) ? JNI_TRUE
                                                                           : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_context_AbstractContextCompiler_nativeInitFromProto(
    JNIEnv* env, jobject, jlong handle, jbyteArray proto, jobjectArray dirs) {
  // The same order as in nativeInitFromFile: handle first, then arguments. The null bytes passed
  // here never reach the parser.
  if (handle == 0) {
    return vesko::ContextCompilerInitFromProto(0, nullptr, 0, {}) ? JNI_TRUE : JNI_FALSE;
  }
  if (speech::IsNullArgument(proto, "AbstractContextCompiler.initFromProto", "definition") ||
      speech::IsNullArgument(dirs, "AbstractContextCompiler.initFromProto",
                             "model directories")) {
    return JNI_FALSE;
  }
  // The array elements stay borrowed until this function returns, which covers the parse inside
  // the call.
  const speech::ScopedByteArrayElements bytes(env, proto);
  const std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  return vesko::ContextCompilerInitFromProto(handle, bytes.data(),
                                             static_cast<size_t>(bytes.size()), dir_list)
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_context_AbstractContextCompiler_nativeCompile(
    JNIEnv* env, jobject, jlong handle, jbyteArray context, jstring output_dir,
    jstring second_path) {
  // Comes before the directory check, so a compile on a zero handle with a null directory logs the
  // missing compiler and not the directory.
  if (handle == 0) {
    return vesko::ContextCompilerCompile(0, nullptr, 0, "", "") ? JNI_TRUE : JNI_FALSE;
  }
  // A null directory would otherwise read as "" and put the products in the
  // process's working directory.
  if (output_dir == nullptr) {
    LOG(ERROR) << "Context compiler output directory is null.";
    return JNI_FALSE;
  }
  // Only a null second path is refused; an empty string is passed on to the model as it is.
  if (speech::IsNullArgument(context, "AbstractContextCompiler.compile", "context") ||
      speech::IsNullArgument(second_path, "AbstractContextCompiler.compile", "second path")) {
    return JNI_FALSE;
  }
  // All three borrowed values must outlive the compile: the context is parsed straight from the
  // array's memory, and the scoped objects give it back when the function returns.
  const speech::ScopedByteArrayElements bytes(env, context);
  const speech::ScopedUtfChars dir(env, output_dir);
  const speech::ScopedUtfChars second(env, second_path);
  return vesko::ContextCompilerCompile(handle, bytes.data(), static_cast<size_t>(bytes.size()),
                                       dir.str(), second.str())
             ? JNI_TRUE
             : JNI_FALSE;
}

}  // extern "C"
