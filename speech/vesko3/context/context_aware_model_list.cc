/*
 * Presents several context-aware models as one. Both compile operations wrap the member call in a
 * lambda and leave the loop, the CanProcess test and the error handling to ApplyMembers, so the
 * two cannot differ in which members they use. The factory resolves the member names to raw
 * pointers once, in order, and the list keeps that order for its lifetime.
 */
#include "speech/vesko3/context/context_aware_model_list.h"

#include "speech/vesko3/context/context_aware_model_list_params.pb.h"
#include "speech/vesko3/context/redacted_text.h"

namespace vesko {

using speech::common::RecognitionContext;

bool ContextAwareModelList::CanProcess(const RecognitionContext& context) const {
  for (const ContextAwareModel* model : models_) {
    if (model->CanProcess(context)) return true;
  }
  return false;
}

// Asks each member just before applying it, so a member after a failing one is neither asked nor
// applied. Members that decline are skipped without an error; the final error is returned only if
// none was applied, which includes an empty list.
Res ContextAwareModelList::ApplyMembers(
    const RecognitionContext& context,
    const std::function<Res(const ContextAwareModel&)>& apply) const {
  bool applied = false;
  for (const ContextAwareModel* model : models_) {
    if (!model->CanProcess(context)) continue;
    RETURN_IF_ERROR(apply(*model));
    applied = true;
  }
  if (applied) return Res();
  // The message is logged by callers; the context's texts are personal.
  return Res(INVALID_PARAMETER, "RecognitionContext not supported:\n" +
                                    RedactedCopy(context).DebugString());
}

Res ContextAwareModelList::CompileToDisk(const RecognitionContext& context,
                                         const std::string& output_dir,
                                         const std::string& second_path) const {
  return ApplyMembers(context, [&](const ContextAwareModel& model) {
    return model.CompileToDisk(context, output_dir, second_path);
  });
}

Res ContextAwareModelList::CompileToResourceManager(
    const std::string& resource_name, const RecognitionContext& context,
    ResourceManager* manager) const {
  return ApplyMembers(context, [&](const ContextAwareModel& model) {
    return model.CompileToResourceManager(resource_name, context, manager);
  });
}

Res CreateContextAwareModelList(const Params& params, const Dirs& /*dirs*/,
                                const ResourceManager& manager,
                                ContextAwareModelList** out) {
  std::vector<const ContextAwareModel*> models;
  for (const std::string& ref :
       params.GetExtension(ContextAwareModelListParams::id).context_aware_model_ref()) {
    const ContextAwareModel* model = nullptr;
    // Returning here leaves *out unwritten, as the list is allocated only after the loop. A
    // reference that occurs twice puts the same pointer in the list twice.
    RETURN_IF_ERROR(manager.GetResource(ref, &model));
    models.push_back(model);
  }
  *out = new ContextAwareModelList(std::move(models));
  return Res();
}

ContextAwareModelListResourceBuilder::ContextAwareModelListResourceBuilder()
    : ResourceBuilderBase("ContextAwareModelList",
                          DependentFactory<ContextAwareModelList>(
                              &CreateContextAwareModelList)) {}

}  // namespace vesko
