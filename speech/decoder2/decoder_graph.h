// The decoder graph as the search sees it: start state, final states, the
// input-label-sorted property, arc iteration over the underlying FST, and
// the factory of the search space that fits the graph and the search's
// options.
//
// FstDecoderGraph adapts an FST over standard tropical arcs; the FST is
// borrowed and must outlive the graph (and every search space made from
// it). A graph is immutable and may be shared by searches on several
// threads as far as the FST's arc iteration allows.
#ifndef SPEECH_DECODER2_DECODER_GRAPH_H_
#define SPEECH_DECODER2_DECODER_GRAPH_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class AbstractSearchSpace;

class DecoderGraph {
 public:
  virtual ~DecoderGraph() = default;

  // A new, uninitialised search space (the caller owns it) for float or int
  // scores, over the graph's HMM labels (expand_graph) or over acoustic
  // states, with or without prospective pruning; null when no search space
  // fits.
  virtual AbstractSearchSpace* CreateSearchSpace(bool float_scores,
                                                 bool expand_graph,
                                                 bool prospective_pruning) = 0;
  // Why CreateSearchSpace gives no search space for these options: an
  // INITIALIZATION_ERROR that says so, or OK when it gives one (or the
  // graph names no reason).
  virtual speech::Res SearchSpaceRefusal(bool float_scores, bool expand_graph,
                                         bool prospective_pruning) const {
    return speech::Res();
  }
  // Whether the arcs are known to be sorted by input label (the property is
  // read, never computed).
  virtual bool IsInputLabelSorted() const = 0;
  // Negative for a graph without a start state.
  virtual int32_t Start() const = 0;
  virtual bool IsFinal(int32_t state) const = 0;
};

template <typename F>
class FstDecoderGraphBase : public DecoderGraph {
 public:
  using FstType = F;
  using Arc = typename F::Arc;

  explicit FstDecoderGraphBase(const F* fst) : fst_(fst) {}

  bool IsInputLabelSorted() const override {
    return fst_->Properties(fst::kILabelSorted, false) != 0;
  }
  int32_t Start() const override { return fst_->Start(); }
  bool IsFinal(int32_t state) const override {
    return fst_->Final(state) != Arc::Weight::Zero();
  }

  // The final weight's value (infinity for a state that is not final).
  float FinalCost(int32_t state) const { return fst_->Final(state).Value(); }
  const F& fst() const { return *fst_; }

 private:
  const F* fst_;
};

template <typename F>
class FstDecoderGraph : public FstDecoderGraphBase<F> {
 public:
  explicit FstDecoderGraph(const F* fst) : FstDecoderGraphBase<F>(fst) {}

  // expand_graph: the HMM-expanding search space over int32 or float
  // scores; with prospective_pruning as well an error is logged and null
  // returned. Otherwise the expanded-graph search space over the graph's
  // acoustic-state labels, plain or prospective.
  AbstractSearchSpace* CreateSearchSpace(bool float_scores, bool expand_graph,
                                         bool prospective_pruning) override;
};

using StdFstDecoderGraph = FstDecoderGraph<nlp_fst::StdFst>;

extern template class FstDecoderGraph<nlp_fst::StdFst>;

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_DECODER_GRAPH_H_
