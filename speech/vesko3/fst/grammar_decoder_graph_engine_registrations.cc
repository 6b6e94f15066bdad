// Registrations that only the speech engine library links.
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/fst/grammar_decoder_graph_params_resource.h"

namespace vesko {

REGISTER_CLASS(GrammarDecoderGraphParamsResourceBuilder);

}  // namespace vesko
