// The search space of the dual search: hypotheses pair a state of the
// graph's FST with a state of its label model; the FST supplies words and
// graph costs, the model label costs from the acoustic encoder. A frame is
// expanded by the strategy of the DualSearchParams: best-first or
// label-synchronous.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_DUAL_SEARCH_SPACE_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_DUAL_SEARCH_SPACE_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"
#include "speech/decoder2/contrib/dual/search_state_expansion.h"
#include "speech/decoder2/search_space.h"

namespace speech_decoder {

class DualSearchSpace : public SearchSpaceBase<DualDecoderGraph> {
 public:
  // Which current hypotheses GetNBestOfKind lists.
  enum NBestKind { kNonFinal = 0, kAny = 1, kFinal = 2 };

  // Makes the model state space from the graph's model.
  explicit DualSearchSpace(const DualDecoderGraph* graph);
  ~DualSearchSpace() override;

  void Reset() override;
  // The driver hands over an index of GetNBest: restarts from that
  // hypothesis.
  void RestartAt(int32_t n) override { ResetToContext(n); }
  // Restarts from the n-th current hypothesis (list order), keeping its
  // model state and graph state; an index out of range logs an error and
  // resets.
  void ResetToContext(int32_t n) override;
  void ProcessFrame(const DecoderFrame& frame) override;
  // With close_paths the sentence-end labels are taken. Without a final
  // hypothesis the cheapest other one is delivered (and false returned).
  bool GetResult(bool close_paths, std::vector<Trace*>* entries, float* best_cost,
                 float* final_cost) override;
  // The n cheapest, in ascending order of cost.
  void GetNBest(int32_t n, bool include_final_states,
                std::vector<std::pair<Trace*, int32_t>>* out) override {
    GetNBestOfKind(n, include_final_states ? kAny : kNonFinal, out);
  }
  void GetNBestOfKind(int32_t n, NBestKind kind, std::vector<std::pair<Trace*, int32_t>>* out);
  void Finalize() override;
  void KeepHypothesesWithWordPrefix(const std::vector<int32_t>& words) override {}
  // INITIALIZATION_ERROR for a configuration this search cannot run:
  // max_model_cost or histogram_buckets not positive, histogram_scale not
  // positive for the label-synchronous strategy, an unknown strategy, a
  // model state space that refuses the parameters, or a
  // sentence_end_model_label or (in a graph that is expanded) an input
  // label that the model lacks (ModelStateSpace::Labels; the graph's
  // sentence_end_ilabel is exempt unless traverse_all_arcs expands it).
  speech::Res Initialize(const FstSearchParams& params) override;
  int32_t NumActiveStates() override;
  // The first arc of a lazily expanded graph whose input label the model
  // lacks, else the model's failure since Reset (ModelStateSpace::Failure);
  // OK while there is neither.
  speech::Res GraphStatus() const override;

  ModelStateSpace* model_state_space() const { return model_.get(); }
  SearchStateExpansion* strategy() const { return search_.get(); }

 private:
  // The label checks of Initialize.
  speech::Res CheckLabels(bool traverse_all_arcs) const;

  std::unique_ptr<SearchStateExpansion> search_;
  std::unique_ptr<ModelStateSpace> model_;
  int32_t sentence_end_label_ = -1;
  int32_t sentence_end_ilabel_ = -1;
  int32_t sentence_end_model_label_ = -1;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_DUAL_SEARCH_SPACE_H_
