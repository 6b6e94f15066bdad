// The decoder graph of the dual search: an FST over standard tropical arcs
// (input labels are model labels, output labels words, weights graph costs)
// paired with a label model that prices the labels per frame. The FST is
// borrowed and must outlive the graph; the model is owned. Every search
// space made from the graph gets a model state space of its own.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_DUAL_DECODER_GRAPH_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_DUAL_DECODER_GRAPH_H_

#include <memory>

#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/decoder2/decoder_graph.h"

namespace speech_decoder {

class DualDecoderGraph : public FstDecoderGraphBase<nlp_fst::StdFst> {
 public:
  // The model must be non-null (fatal).
  DualDecoderGraph(std::unique_ptr<StatefulModel> model, const nlp_fst::StdFst* fst);

  // A new DualSearchSpace. Only float costs over the unexpanded graph
  // without prospective pruning are served; anything else logs one ERROR
  // and gives null (the search's Init then fails with the
  // SearchSpaceRefusal).
  AbstractSearchSpace* CreateSearchSpace(bool float_scores, bool expand_graph,
                                         bool prospective_pruning) override;
  // Names the options that the dual search cannot serve.
  speech::Res SearchSpaceRefusal(bool float_scores, bool expand_graph,
                                 bool prospective_pruning) const override;

  StatefulModel* model() const { return model_.get(); }

 private:
  std::unique_ptr<StatefulModel> model_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_DUAL_DECODER_GRAPH_H_
