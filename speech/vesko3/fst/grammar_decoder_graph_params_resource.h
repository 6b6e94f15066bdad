// Shares one vesko.GrammarDecoderGraphParams as a resource of class
// "GrammarDecoderGraphParams"; the grammar decoder graph reads the one named
// "grammar_decoder_graph".
#ifndef SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_PARAMS_RESOURCE_H_
#define SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_PARAMS_RESOURCE_H_

#include "speech/vesko3/fst/grammar_decoder_graph_params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Stores a copy of the definition's extension as
// std::shared_ptr<const GrammarDecoderGraphParams>.
class GrammarDecoderGraphParamsResourceBuilder
    : public ResourceBuilderBase<GrammarDecoderGraphParams, const GrammarDecoderGraphParams> {
 public:
  GrammarDecoderGraphParamsResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_GRAMMAR_DECODER_GRAPH_PARAMS_RESOURCE_H_
