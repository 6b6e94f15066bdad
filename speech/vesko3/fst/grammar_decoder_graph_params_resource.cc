/*
 * Binds the params message type to its resource class name and leaves the building itself to a
 * generic factory for proto resources.
 */
#include "speech/vesko3/fst/grammar_decoder_graph_params_resource.h"

#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

GrammarDecoderGraphParamsResourceBuilder::GrammarDecoderGraphParamsResourceBuilder()
    : ResourceBuilderBase("GrammarDecoderGraphParams",
                          IndependentFactory<GrammarDecoderGraphParams>(
                              &ProtoResourceFromParams<GrammarDecoderGraphParams>)) {}

}  // namespace vesko
