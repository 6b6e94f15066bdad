/*
 * Ties the resource class name to the shared factory that takes the message from the definition's
 * own params, so no loading code is needed here.
 */
#include "speech/vesko3/resource/endpointer_params.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

EndpointerThresholdParamsResourceBuilder::EndpointerThresholdParamsResourceBuilder()
    : ResourceBuilderBase("EndpointerThresholdParams",
                          IndependentFactory<EndpointerThresholdParams>(
                              &ProtoResourceFromParams<EndpointerThresholdParams>)) {}

}  // namespace vesko
