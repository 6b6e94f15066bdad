// Best-first expansion: within a frame the cheapest hypothesis is taken
// from a heap, its blank goes to the next frame and its label arcs (with
// their epsilon closures) back into the heap, until the heap is empty, the
// pops reach max_expansions, or max_arcs next-frame hypotheses beat all that
// is left. Next-frame hypotheses that reach the same (model state, FST
// state) are merged, their model parts combined by the model.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_BEST_FIRST_STATE_EXPANSION_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_BEST_FIRST_STATE_EXPANSION_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/decoder2/contrib/dual/search_state_expansion.h"

namespace speech_decoder {

class BestFirstStateExpansion : public SearchStateExpansion {
 public:
  BestFirstStateExpansion(const FstSearchParams& params, const DualDecoderGraph* graph,
                          ModelStateSpace* model, Backtrace* backtrace, Inspector* inspector,
                          const EpsilonWordSet* epsilon_words);

  void ProcessFrame(const DecoderFrame& frame) override;

 protected:
  void ResetStrategy() override;
  void AddInitial(StateHyp* initial_state) override;
  void AddHyp(StateHyp* hyp) override;

 private:
  void EpsilonClosure(StateHyp* state_hyp);
  // Joins next-frame hypothesis `from` into `into` (same key).
  void Merge(StateHyp* from, StateHyp* into);

  int32_t max_expansions_;
  HypHeap<&StateHyp::heap_position> heap_;
  HypHeap<&StateHyp::closure_position> eps_heap_;
  absl::flat_hash_map<uint64_t, StateHyp*> next_frame_;
  // A next-frame hypothesis with its key and cost, read by the move to the
  // next frame without loading the hypothesis.
  struct NextHyp {
    uint64_t key;
    float cost;
    StateHyp* hyp;
  };
  // Kept between frames for their memory.
  std::vector<NextHyp> next_;
  std::vector<float> cheapest_next_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_BEST_FIRST_STATE_EXPANSION_H_
