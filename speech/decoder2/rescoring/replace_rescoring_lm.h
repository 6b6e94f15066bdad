// speech_decoder::ReplaceRescoringLm: scores each class instance, the words
// from a start word up to and including its stop word, as the class's one
// reference word. The start word is scored as the reference word and leads
// to a replace state: the history after the reference word with bit 31 set.
// Inside it every word gets the no-value marker, so its lattice cost stands;
// a stop word clears the bit, so the walk resumes after the reference word.
// The wrapped LM must keep bit 31 of its histories clear.
#ifndef SPEECH_DECODER2_RESCORING_REPLACE_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_REPLACE_RESCORING_LM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/decoder2/rescoring/bounded_label_set.h"
#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"

namespace speech_decoder {

class ReplaceRescoringLm : public RescoringLmDecorator {
 public:
  static constexpr uint32_t kReplaceStateBit = uint32_t{1} << 31;

  explicit ReplaceRescoringLm(std::unique_ptr<RescoringLm> lm)
      : RescoringLmDecorator(std::move(lm)) {}

  // A start label mapped before keeps its first reference label; the stop
  // label closes in any case.
  void AddNonTerminal(int32_t reference_label, int32_t start_label,
                      int32_t stop_label);

  // Without non-terminals, the wrapped LM's Transition.
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override;
  // Nothing inside a class instance.
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override;
  int32_t BaseHistory(int32_t history) const override { return history; }

  static bool IsReplaceState(int32_t history) { return history < 0; }

  const BoundedLabelSet& close_labels() const { return close_labels_; }
  const BoundedLabelSet& open_labels() const { return open_labels_; }

 private:
  BoundedLabelSet close_labels_;
  BoundedLabelSet open_labels_;
  std::map<int32_t, int32_t> open_mapping_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_REPLACE_RESCORING_LM_H_
