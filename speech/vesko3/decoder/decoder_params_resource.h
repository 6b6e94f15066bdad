// Shares one vesko.DecoderParams as a named resource of class
// "DecoderParams", which decoder streams merge over their own parameters
// through decoder_params_ref.
#ifndef SPEECH_VESKO3_DECODER_DECODER_PARAMS_RESOURCE_H_
#define SPEECH_VESKO3_DECODER_DECODER_PARAMS_RESOURCE_H_

#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Stores a copy of the definition's DecoderParams extension, fields set to
// their defaults included, as std::shared_ptr<const DecoderParams>.
class DecoderParamsResourceBuilder
    : public ResourceBuilderBase<DecoderParams, const DecoderParams> {
 public:
  DecoderParamsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_DECODER_PARAMS_RESOURCE_H_
