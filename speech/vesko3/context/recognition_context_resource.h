// The "RecognitionContextResource" resource: a recognition context fixed in
// the pipeline definition (vesko.RecognitionContextResourceParams), stored
// as a const speech::common::RecognitionContext. The "Context" session
// resource uses it in place of the session's own context.
#ifndef SPEECH_VESKO3_CONTEXT_RECOGNITION_CONTEXT_RESOURCE_H_
#define SPEECH_VESKO3_CONTEXT_RECOGNITION_CONTEXT_RESOURCE_H_

#include "speech/common/proto/recognition_context.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// A copy of the params' recognition_context (empty when the extension or
// the field is absent). Ignores dirs and manager; never fails.
Res CreateRecognitionContextResource(const Params& params, const Dirs& dirs,
                                     const ResourceManager& manager,
                                     speech::common::RecognitionContext** out);

class RecognitionContextResourceResourceBuilder
    : public ResourceBuilderBase<speech::common::RecognitionContext,
                                 const speech::common::RecognitionContext> {
 public:
  RecognitionContextResourceResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_RECOGNITION_CONTEXT_RESOURCE_H_
