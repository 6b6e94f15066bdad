// Label-synchronous expansion: a frame runs in label steps. Each step
// expands one label from every hypothesis within the beam, sends the blanks
// of the same hypotheses to the next frame, and recombines the new
// hypotheses by (model state, FST state), keeping the cheaper token, before
// closing them over epsilon arcs. The steps end when the model's step bound
// (at most kMaxLabelStepsPerFrame) is reached, when nothing new was added,
// or, after the model's minimum of steps, when the best blank is at least as
// good as the best new label.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_LABEL_SYNCHRONOUS_EXPANSION_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_LABEL_SYNCHRONOUS_EXPANSION_H_

#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/decoder2/contrib/dual/search_state_expansion.h"

namespace speech_decoder {

class LabelSynchronousExpansion : public SearchStateExpansion {
 public:
  // The most label steps of one frame, whatever the model allows: a model
  // that finds some label cheaper than the blank after every label it
  // emits (audio it does not know) would otherwise add labels to the frame
  // without end, and the frame would never finish.
  static constexpr int kMaxLabelStepsPerFrame = 10;

  // histogram_scale of the parameters must be positive (fatal).
  LabelSynchronousExpansion(const FstSearchParams& params, const DualDecoderGraph* graph,
                            ModelStateSpace* model, Backtrace* backtrace, Inspector* inspector,
                            const EpsilonWordSet* epsilon_words);

  void ProcessFrame(const DecoderFrame& frame) override;

 protected:
  void ResetStrategy() override;
  void AddInitial(StateHyp* initial_state) override;
  void CollectGarbage() override;
  void AddHyp(StateHyp* hyp) override {}

 private:
  // One label step; true when it ends the frame's steps.
  bool Step(bool may_end);
  void Recombine(float bound);
  // Closes the hypotheses of the closure heap over epsilon arcs whose cost
  // stays below the bound; new ones are appended to the list.
  void RunEpsilonClosure(float bound);

  HypHeap<&StateHyp::closure_position> epsilon_heap_;
  absl::flat_hash_map<uint64_t, StateHyp*> recombination_;
  ScoreHistogram<float> beam_histogram_;
  std::vector<StateHyp*> next_frame_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_LABEL_SYNCHRONOUS_EXPANSION_H_
