/*
 * Names the resource class "RescoringParams" and gives its base builder a factory around
 * ProtoResourceFromParams, which supplies the stored message.
 */
#include "speech/vesko3/decoder/rescoring_params_resource.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

RescoringParamsResourceBuilder::RescoringParamsResourceBuilder()
    : ResourceBuilderBase(
          "RescoringParams",
          IndependentFactory<RescoringParams>(
              &ProtoResourceFromParams<RescoringParams>)) {}

}  // namespace vesko
