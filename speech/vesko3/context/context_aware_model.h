// vesko::ContextAwareModel: the interface of every model that turns a
// recognition context into biasing resources.
//
// A model is a shared, immutable resource (stored as a shared pointer to a
// const ContextAwareModel). All three operations are const and keep no
// per-call state, so one model object serves every session of every
// recognizer sharing the manager, from several threads at once.
//
// Callers ask CanProcess first (the "Context" session resource and the model
// list compile a context only with a model that answers true); a caller that
// compiles without asking gets the model's refusal as the compile status.
// Every product CompileToResourceManager adds is named with the given
// resource name, a full stop and a suffix of the model's own; the products
// belong to the target manager.
#ifndef SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_H_
#define SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_H_

#include <string>

#include "speech/common/proto/recognition_context.pb.h"
#include "speech/common/status.h"

namespace vesko {

class ResourceManager;

class ContextAwareModel {
 public:
  virtual ~ContextAwareModel() = default;

  // True when this model would compile something from context.
  virtual bool CanProcess(const speech::common::RecognitionContext& context) const = 0;

  // Writes the model's products for context as files under output_dir.
  // second_path is handed on unchanged by models that delegate; no model
  // reads it.
  virtual speech::Status CompileToDisk(
      const speech::common::RecognitionContext& context,
      const std::string& output_dir, const std::string& second_path) const = 0;

  // Adds the model's products for context to manager, each named
  // resource_name + "." + a suffix.
  virtual speech::Status CompileToResourceManager(
      const std::string& resource_name,
      const speech::common::RecognitionContext& context,
      ResourceManager* manager) const = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_H_
