// Test helpers: a rescoring LM whose history is the sequence of its words
// (history h then word w gives 10 h + w), with a cost per word and context,
// and a combiner that adds the LM's cost to the first-pass cost.
#ifndef SPEECH_DECODER2_RESCORING_TESTING_SCRIPTED_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_TESTING_SCRIPTED_RESCORING_LM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/decoder2/rescoring/weight_combiner.h"

namespace speech_decoder {
namespace testing {

class ScriptedRescoringLm : public RescoringLm {
 public:
  int32_t InitialHistory() const override { return 0; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float) override {
    if (label == rejected_word) return false;
    weights->push_back(cost(history, label));
    *next = history * 10 + label;
    return true;
  }
  bool AugmentsSearch() const override { return true; }
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override {
    auto it = next_words.find(history);
    if (it != next_words.end()) *labels = it->second;
  }
  speech::Status Init(const RescoringLmParams&) override {
    return speech::Status::OK();
  }

  std::function<float(int32_t, int32_t)> cost = [](int32_t, int32_t) {
    return 1.0f;
  };
  int32_t rejected_word = -1;
  std::map<int32_t, std::vector<int32_t>> next_words;
};

class AddingCombiner : public WeightCombiner {
 public:
  AddingCombiner() : WeightCombiner({"m"}, {WeightCombinationParams()}) {}
  bool IsInvertible() const override { return true; }
  IndexedCost Combine(const RescoringWeights& weights, int,
                      float lattice_cost) const override {
    return {0, lattice_cost + weights[0]};
  }
  IndexedCost Invert(const RescoringWeights& weights, int,
                     float combined_cost) const override {
    return {0, combined_cost - weights[0]};
  }
};

// Components over a new scripted LM; *lm points at it.
inline std::unique_ptr<RescoringComponents> ScriptedComponents(
    ScriptedRescoringLm** lm) {
  auto owned = std::make_unique<ScriptedRescoringLm>();
  *lm = owned.get();
  return std::make_unique<RescoringComponents>(
      std::move(owned), std::make_unique<AddingCombiner>());
}

}  // namespace testing
}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_TESTING_SCRIPTED_RESCORING_LM_H_
