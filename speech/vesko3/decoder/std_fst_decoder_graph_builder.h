// The decoder-graph builders, registered by vesko::FstDecoderParams'
// decoder_graph_type. StdFstDecoderGraphBuilder (STD_FST) makes a
// speech_decoder::StdFstDecoderGraph over the standard-arc FST resource named
// by decoder_fst_ref; the FST stays the resource's.
#ifndef SPEECH_VESKO3_DECODER_STD_FST_DECODER_GRAPH_BUILDER_H_
#define SPEECH_VESKO3_DECODER_STD_FST_DECODER_GRAPH_BUILDER_H_

#include "speech/decoder2/decoder_graph.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/decoder_component_initializer.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"

namespace vesko {

using DecoderGraphBuilder =
    DecoderComponentInitializer<speech_decoder::DecoderGraph, DecoderParams>;
using DecoderGraphBuilderRegistry =
    speech::Registry<FstDecoderParams_DecoderGraphType, DecoderGraphBuilder>;

class StdFstDecoderGraphBuilder : public DecoderGraphBuilder {
 public:
  // The resource manager's lookup or type-mismatch status on failure.
  Res Build(const ResourceManager& manager, const DecoderParams& params,
            std::unique_ptr<speech_decoder::DecoderGraph>* out) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_STD_FST_DECODER_GRAPH_BUILDER_H_
