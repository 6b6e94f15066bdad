// vesko::ContextCompilerHolder: what a Java AbstractContextCompiler handle
// points at. It holds the resource manager of the compiler's configuration,
// whose "context_model" writes a compiled recognition context to files.
//
// The handle functions below are the whole logic of the JNI exports, which
// only convert Java values: each logs its failure at ERROR and answers
// false, a zero handle included. A failed initialisation keeps the previous
// manager. The manager is shared with a running compile, so a delete or a
// re-initialisation during a compile cannot free the model under it.
#ifndef SPEECH_VESKO3_API_CONTEXT_COMPILER_H_
#define SPEECH_VESKO3_API_CONTEXT_COMPILER_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {

class ContextCompilerHolder {
 public:
  std::shared_ptr<ResourceManager> manager() const;
  void set_manager(std::shared_ptr<ResourceManager> manager);

 private:
  mutable Mutex mu_;  // guards manager_
  std::shared_ptr<ResourceManager> manager_;
};

// A new, empty holder as a handle.
int64_t ContextCompilerConstruct();
// Frees the holder (and its manager, unless a compile still runs on it).
bool ContextCompilerDelete(int64_t handle);
bool ContextCompilerInitFromFile(int64_t handle, const std::string& path,
                                 const std::list<std::string>& dirs);
// bytes: a serialized vesko.PipelineDef.
bool ContextCompilerInitFromProto(int64_t handle, const void* bytes, size_t size,
                                  const std::list<std::string>& dirs);
// bytes: a serialized speech.common.RecognitionContext; output_dir and
// second_path go to the model's CompileToDisk.
bool ContextCompilerCompile(int64_t handle, const void* bytes, size_t size,
                            const std::string& output_dir, const std::string& second_path);

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_CONTEXT_COMPILER_H_
