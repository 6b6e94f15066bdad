// The "Context" session resource: compiles the session's recognition context
// into the session resource manager with a context-aware model, then makes
// sure the configured backoff names exist.
//
// Build (once per session, before the session's streams exist):
//   1. The context is the session parameters' recognition_context, replaced
//      by the RecognitionContextResource named recognition_context_ref when
//      that name is visible. With no context nothing is compiled and the model
//      is not looked up.
//   2. The model named context_model_ref compiles the context under the
//      session resource's name. A model that declines or fails logs one
//      WARNING (the context printed with every text redacted) and never fails
//      the session; what it added before failing stays.
//   3. Each backoff alias whose name is not yet visible is made, in order:
//      with ref, the name denotes the same object as ref; with null_type, an
//      empty FST or a word list holding only "<epsilon>" is created. An alias
//      with both or neither gives INVALID_PARAMETER "Must have *either*
//      null_type or ref."; the first failing alias ends Build.
// Nothing is stored under the session resource's own name. Parameters:
// vesko.ContextParams.
#ifndef SPEECH_VESKO3_CONTEXT_CONTEXT_SESSION_RESOURCE_H_
#define SPEECH_VESKO3_CONTEXT_CONTEXT_SESSION_RESOURCE_H_

#include <string>

#include "speech/common/proto/recognition_context.pb.h"
#include "speech/vesko3/context/context_session_resource_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class ContextSessionResourceBuilder : public SessionResourceBuilder {
 public:
  ~ContextSessionResourceBuilder() override = default;

  Res Build(const std::string& name, const Params& params,
            ResourceManager* manager) override;

 private:
  Res ApplyContext(const ContextParams& params,
                   const speech::common::RecognitionContext& context,
                   const std::string& name, ResourceManager* manager);
  Res MakeNullResource(const BackoffAlias& alias, ResourceManager* manager);
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_CONTEXT_SESSION_RESOURCE_H_
