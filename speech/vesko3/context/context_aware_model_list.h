// vesko::ContextAwareModelList: a context-aware model that applies several
// others, in list order, to one context.
//
// Members are resources of the manager that built the list (a name may occur
// more than once; a member may be a list). Each compile operation applies
// every member that can process the context and returns the first member
// error at once, leaving what earlier members produced in place; when no
// member applies it returns INVALID_PARAMETER "RecognitionContext not
// supported:\n" followed by the context, its texts redacted. Parameters:
// vesko.ContextAwareModelListParams.
#ifndef SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_LIST_H_
#define SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_LIST_H_

#include <functional>
#include <string>
#include <vector>

#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class ContextAwareModelList : public ContextAwareModel {
 public:
  // The members stay owned by their manager, which must outlive the list.
  explicit ContextAwareModelList(std::vector<const ContextAwareModel*> models)
      : models_(std::move(models)) {}

  // True when a member can process context; false for an empty list.
  bool CanProcess(const speech::common::RecognitionContext& context) const override;
  speech::Status CompileToDisk(const speech::common::RecognitionContext& context,
                               const std::string& output_dir,
                               const std::string& second_path) const override;
  speech::Status CompileToResourceManager(
      const std::string& resource_name,
      const speech::common::RecognitionContext& context,
      ResourceManager* manager) const override;

 private:
  speech::Status ApplyMembers(
      const speech::common::RecognitionContext& context,
      const std::function<speech::Status(const ContextAwareModel&)>& apply) const;

  const std::vector<const ContextAwareModel*> models_;
};

// Fetches every context_aware_model_ref in order as a ContextAwareModel; the
// first lookup error is returned and no list is built.
Res CreateContextAwareModelList(const Params& params, const Dirs& dirs,
                                const ResourceManager& manager,
                                ContextAwareModelList** out);

class ContextAwareModelListResourceBuilder
    : public ResourceBuilderBase<ContextAwareModelList, const ContextAwareModel> {
 public:
  ContextAwareModelListResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_CONTEXT_AWARE_MODEL_LIST_H_
