// Shares one vesko.PreambleFstParams as a named resource of class
// "PreambleFstParams", built once for the engine or per session.
#ifndef SPEECH_VESKO3_RESOURCE_PREAMBLE_FST_PARAMS_H_
#define SPEECH_VESKO3_RESOURCE_PREAMBLE_FST_PARAMS_H_

#include "speech/vesko3/resource/preamble_fst_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class PreambleFstParamsResourceBuilder
    : public ResourceBuilderBase<PreambleFstParams, const PreambleFstParams> {
 public:
  PreambleFstParamsResourceBuilder();
};

class PreambleFstParamsSessionResourceBuilder
    : public SessionResourceBuilderBase<PreambleFstParams, const PreambleFstParams> {
 public:
  PreambleFstParamsSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_PREAMBLE_FST_PARAMS_H_
