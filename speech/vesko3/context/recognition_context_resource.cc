/*
 * Copies the recognition_context out of a params extension into a new heap object, and ties that
 * factory function to the class name "RecognitionContextResource" through the builder's
 * constructor.
 */
#include "speech/vesko3/context/recognition_context_resource.h"

#include "speech/vesko3/context/recognition_context_resource_params.pb.h"

namespace vesko {

using speech::common::RecognitionContext;

// The result is a separate copy, so it doesn't depend on params staying alive.
Res CreateRecognitionContextResource(const Params& params, const Dirs& /*dirs*/,
                                     const ResourceManager& /*manager*/,
                                     RecognitionContext** out) {
  *out = new RecognitionContext(
      params.GetExtension(RecognitionContextResourceParams::id).recognition_context());
  return Res();
}

RecognitionContextResourceResourceBuilder::RecognitionContextResourceResourceBuilder()
    : ResourceBuilderBase("RecognitionContextResource",
                          DependentFactory<RecognitionContext>(
                              &CreateRecognitionContextResource)) {}

}  // namespace vesko
