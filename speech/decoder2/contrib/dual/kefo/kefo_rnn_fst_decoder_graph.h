// The decoder-graph builder of the dual search, registered under
// vesko::FstDecoderParams' KEFO_RNN_FST: it pairs the standard-arc FST
// resource named by decoder_fst_ref with an RNN-T label model over the
// prediction and joint network resources of KefoRnntModelParams, biased by
// a rescoring LM when KefoRnnFstDecoderParams sets `rescoring`, and returns
// a speech_decoder::DualDecoderGraph.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_GRAPH_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_GRAPH_H_

#include <memory>

#include "speech/vesko3/decoder/std_fst_decoder_graph_builder.h"

namespace speech {

class KefoRnnFstDecoderGraphBuilder : public vesko::DecoderGraphBuilder {
 public:
  // Lookup and rescoring statuses are returned as they are; parameters the
  // model cannot be built from give INITIALIZATION_ERROR ("Cannot create
  // model." for a model type other than RNNT, checked before any network
  // is touched), and for a network resource that makes no runner (a network
  // the kefo engine refuses, or an accelerator's model).
  vesko::Res Build(const vesko::ResourceManager& manager, const vesko::DecoderParams& params,
                   std::unique_ptr<speech_decoder::DecoderGraph>* out) override;
};

}  // namespace speech

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_KEFO_RNN_FST_DECODER_GRAPH_H_
