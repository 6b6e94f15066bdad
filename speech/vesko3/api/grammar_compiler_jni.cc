// The JNI exports of com.zorbel.speech.grammar.AbstractGrammarCompiler: one
// native grammar compiler per Java object, behind a long handle. Every
// result goes back to Java as a boolean; failures are logged here or carry
// their reason in the status the graph returns.
#include <jni.h>

#include <list>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/proto/grammar_semantic_compiler.pb.h"
#include "speech/portable/jni/jni_utils.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/fst/grammar_decoder_graph.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace vesko {
namespace {

// Borrows a Java string's modified UTF-8 for one native call.
using JniUtfChars = speech::ScopedUtfChars;

struct NativeGrammarCompiler {
  std::unique_ptr<GrammarDecoderGraph> graph = std::make_unique<GrammarDecoderGraph>();
  std::unique_ptr<ResourceManager> resource_manager;
  // InitFromResources succeeded: the graph has its models.
  bool initialized = false;
};

NativeGrammarCompiler* HolderOf(jlong handle) {
  return reinterpret_cast<NativeGrammarCompiler*>(static_cast<intptr_t>(handle));
}

// Writes the table as text to the file at path. The table's own writer takes
// an empty path for standard output and does not see a failing flush (a full
// disk), so the text is made in memory and written as a whole file. A text
// table is read whole, never mapped, so it is written in place.
bool WriteSymbolsText(const nlp_fst::SymbolTable& table, const std::string& path) {
  if (path.empty()) return false;
  std::ostringstream text;
  if (!table.WriteText(text) || !text) return false;
  return file::SetContents(path, text.str()).ok();
}

// The holder of a handle, or null (logged) for 0: only nativeDelete takes 0.
NativeGrammarCompiler* LiveHolder(jlong handle, const char* method) {
  NativeGrammarCompiler* holder = HolderOf(handle);
  if (holder == nullptr) LOG(ERROR) << method << ": null grammar compiler handle";
  return holder;
}

// A Java string as a std::string; false when the VM gives no characters
// (a null string, or out of memory).
bool ReadString(JNIEnv* env, jstring s, std::string* out) {
  JniUtfChars chars(env, s);
  if (!chars.ok()) return false;
  *out = chars.str();
  return true;
}

// A second init would drop or leak the first manager, which the graph and
// any cache point into.
bool RefuseReinit(const NativeGrammarCompiler& holder) {
  if (holder.resource_manager == nullptr) return false;
  LOG(ERROR) << "Error initializing grammar compiler: already initialized";
  return true;
}

// The compiler's status, or RECOGNIZER_ALLOCATION_FAILED when memory runs
// out in it (a grammar or a product too large for the memory left): the
// exception must not leave the native frame, and a failed compile keeps the
// products of the last successful one.
template <typename Call>
Res Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return Res(speech::RECOGNIZER_ALLOCATION_FAILED, "out of memory");
  }
}

jboolean InitGraphFromResources(NativeGrammarCompiler* holder, ResourceManager* manager) {
  holder->resource_manager.reset(manager);
  const Res status =
      Guarded([&] { return holder->graph->InitFromResources(*holder->resource_manager); });
  if (status.IsError()) {
    LOG(ERROR) << "Error initializing grammar compiler: " << status;
    return JNI_FALSE;
  }
  holder->initialized = true;
  return JNI_TRUE;
}

constexpr char kClass[] = "AbstractGrammarCompiler.";

// True when the status is OK; otherwise the status is logged with the Java
// method it answers, since Java sees only false.
jboolean Ok(const Res& status, const char* method) {
  if (status.code() == 0) return JNI_TRUE;
  LOG(ERROR) << kClass << method << ": " << status;
  return JNI_FALSE;
}

// True (logged) when a reference argument of the Java method is null.
bool IsNull(jobject argument, const char* method, const char* what) {
  return speech::IsNullArgument(argument, (std::string(kClass) + method).c_str(), what);
}

}  // namespace
}  // namespace vesko

using vesko::NativeGrammarCompiler;

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeConstruct(JNIEnv*, jobject) {
  return reinterpret_cast<intptr_t>(new NativeGrammarCompiler);
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeDelete(JNIEnv*, jobject,
                                                                    jlong handle) {
  NativeGrammarCompiler* holder = vesko::HolderOf(handle);
  if (holder == nullptr) return JNI_TRUE;
  // The graph and its cache point into the manager's resources.
  holder->graph.reset();
  holder->resource_manager.reset();
  delete holder;
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeInitFromFile(
    JNIEnv* env, jobject, jlong handle, jstring config, jobjectArray dirs) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeInitFromFile");
  if (holder == nullptr || vesko::IsNull(config, "initFromFile", "path") ||
      vesko::IsNull(dirs, "initFromFile", "model directories") || vesko::RefuseReinit(*holder)) {
    return JNI_FALSE;
  }
  std::string path;
  if (!vesko::ReadString(env, config, &path)) return JNI_FALSE;
  const std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  vesko::ResourceManager* manager = nullptr;
  const bool failed = vesko::CreateResourceManagerFromFile(path, dir_list, &manager);
  if (failed) {
    LOG(ERROR) << "Error loading resources from config file: " << static_cast<int>(failed);
    return JNI_FALSE;
  }
  return vesko::InitGraphFromResources(holder, manager);
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeInitFromProto(
    JNIEnv* env, jobject, jlong handle, jbyteArray proto, jobjectArray dirs) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeInitFromProto");
  if (holder == nullptr || vesko::IsNull(proto, "initFromProto", "definition") ||
      vesko::IsNull(dirs, "initFromProto", "model directories") || vesko::RefuseReinit(*holder)) {
    return JNI_FALSE;
  }
  vesko::PipelineDef def;
  {
    speech::ScopedByteArrayElements bytes(env, proto);
    if (!bytes.ok() || !def.ParseFromArray(bytes.data(), bytes.size())) return JNI_FALSE;
  }
  const std::list<std::string> dir_list = speech::JStringArrayToList(env, dirs);
  vesko::ResourceManager* manager = nullptr;
  const bool failed = vesko::CreateResourceManagerFromDef(def, dir_list, &manager);
  if (failed) {
    LOG(ERROR) << "Error loading resources from config file: " << static_cast<int>(failed);
    return JNI_FALSE;
  }
  return vesko::InitGraphFromResources(holder, manager);
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeReadCache(JNIEnv* env, jobject,
                                                                       jlong handle,
                                                                       jstring dir) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeReadCache");
  if (holder == nullptr || vesko::IsNull(dir, "readCache", "directory")) return JNI_FALSE;
  std::string path;
  if (!vesko::ReadString(env, dir, &path)) return JNI_FALSE;
  // A cache needs the generator of an initialized graph.
  if (!path.empty() && !holder->initialized) {
    LOG(ERROR) << "nativeReadCache: grammar compiler not initialized";
    return JNI_FALSE;
  }
  return vesko::Ok(vesko::Guarded([&] { return holder->graph->ReadCache(path); }), "readCache");
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeWriteCache(JNIEnv* env, jobject,
                                                                        jlong handle,
                                                                        jstring dir,
                                                                        jboolean only_used) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeWriteCache");
  if (holder == nullptr || vesko::IsNull(dir, "writeCache", "directory")) return JNI_FALSE;
  std::string path;
  if (!vesko::ReadString(env, dir, &path)) return JNI_FALSE;
  return vesko::Ok(
      vesko::Guarded([&] { return holder->graph->WriteCache(path, only_used == 1); }),
      "writeCache");
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeCompile(JNIEnv* env, jobject,
                                                                     jlong handle,
                                                                     jbyteArray grammar) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeCompile");
  if (holder == nullptr || vesko::IsNull(grammar, "compile", "grammar")) return JNI_FALSE;
  if (!holder->initialized) {
    LOG(ERROR) << "nativeCompile: grammar compiler not initialized";
    return JNI_FALSE;
  }
  speech::GrammarInput input;
  input.set_grammar_name("GrammarDecoderJNI");
  input.set_type(speech::GrammarInput::ABNF);
  {
    speech::ScopedByteArrayElements bytes(env, grammar);
    if (bytes.size() > 0) {
      if (!bytes.ok()) return JNI_FALSE;
      input.mutable_abnf_input()->set_grammar(static_cast<const char*>(bytes.data()),
                                              static_cast<size_t>(bytes.size()));
    } else {
      input.mutable_abnf_input()->set_grammar("");
    }
  }
  return vesko::Ok(vesko::Guarded([&] { return holder->graph->Compile(input); }), "compile");
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeWriteClgFst(JNIEnv* env, jobject,
                                                                         jlong handle,
                                                                         jstring fst_path,
                                                                         jstring symbols_path) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeWriteClgFst");
  if (holder == nullptr || vesko::IsNull(fst_path, "writeClgFst", "FST path") ||
      vesko::IsNull(symbols_path, "writeClgFst", "symbols path")) {
    return JNI_FALSE;
  }
  std::string fst_file, symbols_file;
  if (!vesko::ReadString(env, fst_path, &fst_file) ||
      !vesko::ReadString(env, symbols_path, &symbols_file)) {
    return JNI_FALSE;
  }
  if (holder->graph->CLGfst() == nullptr) {
    LOG(ERROR) << "NULL output clg fst";
    return JNI_FALSE;
  }
  const speech::Res status =
      vesko::Guarded([&] { return holder->graph->WriteClgFst(fst_file, symbols_file); });
  if (status.IsError()) {
    LOG(ERROR) << "Error writing CLG FST to file: " << status;
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeWriteSemanticFst(
    JNIEnv* env, jobject, jlong handle, jstring fst_path, jstring symbols_path) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeWriteSemanticFst");
  if (holder == nullptr || vesko::IsNull(fst_path, "writeSemanticFst", "FST path") ||
      vesko::IsNull(symbols_path, "writeSemanticFst", "symbols path")) {
    return JNI_FALSE;
  }
  std::string fst_file, symbols_file;
  if (!vesko::ReadString(env, fst_path, &fst_file) ||
      !vesko::ReadString(env, symbols_path, &symbols_file)) {
    return JNI_FALSE;
  }
  if (holder->graph->SemanticFst() == nullptr) {
    LOG(ERROR) << "NULL output semantic fst";
    return JNI_FALSE;
  }
  const speech::Res status =
      vesko::Guarded([&] { return holder->graph->WriteSemanticFst(fst_file, symbols_file); });
  if (status.IsError()) {
    LOG(ERROR) << "Error writing semantic fst to file: " << status;
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeWriteOutputSymbolsToFile(
    JNIEnv* env, jobject, jlong handle, jstring path) {
  NativeGrammarCompiler* holder = vesko::LiveHolder(handle, "nativeWriteOutputSymbolsToFile");
  if (holder == nullptr || vesko::IsNull(path, "writeOutputSymbolsToFile", "path")) {
    return JNI_FALSE;
  }
  std::string file;
  if (!vesko::ReadString(env, path, &file)) return JNI_FALSE;
  if (holder->graph->OutputSymbols() == nullptr) {
    LOG(ERROR) << "NULL Output symbol list.";
    return JNI_FALSE;
  }
  if (!vesko::WriteSymbolsText(*holder->graph->OutputSymbols(), file)) {
    LOG(ERROR) << "Error writing symbols to file: " << file;
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL
Java_com_zorbel_speech_grammar_AbstractGrammarCompiler_nativeWriteSemanticSymbolsToFile(
    JNIEnv* env, jobject, jlong handle, jstring path) {
  NativeGrammarCompiler* holder =
      vesko::LiveHolder(handle, "nativeWriteSemanticSymbolsToFile");
  if (holder == nullptr || vesko::IsNull(path, "writeSemanticSymbolsToFile", "path")) {
    return JNI_FALSE;
  }
  std::string file;
  if (!vesko::ReadString(env, path, &file)) return JNI_FALSE;
  if (holder->graph->SemanticSymbols() == nullptr) {
    LOG(ERROR) << "NULL Output symbol list for the S FST.";
    return JNI_FALSE;
  }
  if (!vesko::WriteSymbolsText(*holder->graph->SemanticSymbols(), file)) {
    LOG(ERROR) << "Error writing S FST symbols to : " << file;
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

}  // extern "C"
