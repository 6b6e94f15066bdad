// Shares one vesko.EndpointerThresholdParams among streams as a named
// resource of class "EndpointerThresholdParams".
#ifndef SPEECH_VESKO3_RESOURCE_ENDPOINTER_PARAMS_H_
#define SPEECH_VESKO3_RESOURCE_ENDPOINTER_PARAMS_H_

#include "speech/vesko3/frontend/endpointer_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class EndpointerThresholdParamsResourceBuilder
    : public ResourceBuilderBase<EndpointerThresholdParams,
                                 const EndpointerThresholdParams> {
 public:
  EndpointerThresholdParamsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_ENDPOINTER_PARAMS_H_
