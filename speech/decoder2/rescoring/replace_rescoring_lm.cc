/*
 * Tracks class instances in the sign bit of the history. Outside an instance, Transition forwards
 * to the wrapped LM, swapping a start word for its reference word; inside, it answers without
 * calling the wrapped LM. All non-terminals must be added before the transitions that rely on
 * them.
 */
#include "speech/decoder2/rescoring/replace_rescoring_lm.h"

#include "base/logging.h"

namespace speech_decoder {

void ReplaceRescoringLm::AddNonTerminal(int32_t reference_label,
                                        int32_t start_label,
                                        int32_t stop_label) {
  open_labels_.Insert(start_label);
  close_labels_.Insert(stop_label);
  open_mapping_.emplace(start_label, reference_label);
}

bool ReplaceRescoringLm::Transition(int32_t history, int32_t label,
                                    RescoringWeights* weights, int32_t* next,
                                    float base_cost) {
  if (open_mapping_.empty()) {
    return rescoring_lm_->Transition(history, label, weights, next, base_cost);
  }
  if (IsReplaceState(history)) {
    // One marker for each wrapped LM keeps the number of weights per word constant.
    weights->insert(weights->end(), rescoring_lm_->NumLms(), kNoWeight);
    *next = close_labels_.Contains(label)
                ? static_cast<int32_t>(static_cast<uint32_t>(history) &
                                       ~kReplaceStateBit)
                : history;
    return true;
  }
  const bool opens = open_labels_.Contains(label);
  int32_t lm_label = label;
  if (opens) {
    auto found_map = open_mapping_.find(label);
    CHECK(found_map != open_mapping_.end());
    lm_label = found_map->second;
  }
  // A reference word that cannot be scored opens no instance.
  if (!rescoring_lm_->Transition(history, lm_label, weights, next, base_cost)) {
    return false;
  }
  // Checked before the bit is set, since a negative wrapped history would be taken for a replace
  // state.
  CHECK(!IsReplaceState(*next))
      << "RescoringLm instantiation cannot use history status bits.";
  if (opens) {
    *next = static_cast<int32_t>(static_cast<uint32_t>(*next) |
                                 kReplaceStateBit);
  }
  return true;
}

void ReplaceRescoringLm::CollectNextLabels(int32_t history,
                                           std::vector<int32_t>* labels) {
  // A history with the bit set means nothing to the wrapped LM.
  if (IsReplaceState(history)) return;
  rescoring_lm_->CollectNextLabels(history, labels);
}

}  // namespace speech_decoder
