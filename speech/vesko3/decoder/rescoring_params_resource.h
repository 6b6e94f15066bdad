// Shares one vesko.RescoringParams as a named resource of class
// "RescoringParams"; the components of a multiple rescoring LM name theirs
// through rescoring_params_ref.
#ifndef SPEECH_VESKO3_DECODER_RESCORING_PARAMS_RESOURCE_H_
#define SPEECH_VESKO3_DECODER_RESCORING_PARAMS_RESOURCE_H_

#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Stores a copy of the definition's RescoringParams extension as
// std::shared_ptr<const RescoringParams>.
class RescoringParamsResourceBuilder
    : public ResourceBuilderBase<RescoringParams, const RescoringParams> {
 public:
  RescoringParamsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_RESCORING_PARAMS_RESOURCE_H_
