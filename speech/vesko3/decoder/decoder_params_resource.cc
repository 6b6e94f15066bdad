/*
 * Registers the builder of "DecoderParams" resources, whose factory leaves the work to the generic
 * ProtoResourceFromParams, instantiated here for that message.
 */
#include "speech/vesko3/decoder/decoder_params_resource.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

DecoderParamsResourceBuilder::DecoderParamsResourceBuilder()
    : ResourceBuilderBase("DecoderParams", IndependentFactory<DecoderParams>(
                                               &ProtoResourceFromParams<DecoderParams>)) {}

REGISTER_CLASS(DecoderParamsResourceBuilder);

}  // namespace vesko
