/*
 * Keeps a table that turns each pair of word digest and wrapped history into an id, and runs the
 * wrapped LM on the history behind an id. Init and Reset prepare the wrapped LM before rebuilding
 * the table, because id 0 is bound to its initial history. Ids from before a rebuild must not be
 * used afterwards.
 */
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"

#include "base/logging.h"

namespace speech_decoder {

int32_t HistoryStateMapping::FindId(const Pair& pair, bool insert) {
  auto it = ids_.find(pair);
  if (it != ids_.end()) return it->second;
  if (!insert) return -1;
  // The id is the pair's index in pairs_, so both containers must grow and be cleared together.
  const int32_t id = size();
  ids_.emplace(pair, id);
  pairs_.push_back(pair);
  return id;
}

void HistoryStateMapping::Clear() {
  ids_.clear();
  pairs_.clear();
}

void PaddingRescoringLm::RebuildMapping() {
  history_state_mapping_.Clear();
  // The table was just cleared, so the first pair gets id 0.
  CHECK(kPaddingInitialState ==
        history_state_mapping_.FindId(
            std::make_pair(0, rescoring_lm_->InitialHistory()), true));
}

void PaddingRescoringLm::Reset() {
  rescoring_lm_->Reset();
  RebuildMapping();
}

speech::Status PaddingRescoringLm::Init(const RescoringLmParams& params) {
  CHECK(rescoring_lm_ != nullptr);
  RETURN_IF_ERROR(rescoring_lm_->SetModelName(params));
  RebuildMapping();
  return speech::Status::OK();
}

bool PaddingRescoringLm::Transition(int32_t history, int32_t label,
                                    RescoringWeights* weights, int32_t* next,
                                    float base_cost) {
  CHECK(history >= 0 && history < history_state_mapping_.size())
      << "history " << history << " was not handed out by this LM";
  // Copied: FindId may grow the table.
  const HistoryStateMapping::Pair current =
      history_state_mapping_.Get(history);
  int32_t wrapped_next = 0;
  if (!rescoring_lm_->Transition(current.second, label, weights, &wrapped_next,
                                 base_cost)) {
    wrapped_next = rescoring_lm_->FallbackHistory();
  }
  // Unsigned arithmetic lets high bits drop out without signed overflow. The shift makes order
  // count: from digest 0, labels 2, 1 give 5 and labels 1, 2 give 0.
  const uint32_t code = static_cast<uint32_t>(label) ^
                        (static_cast<uint32_t>(current.first) << 1);
  *next = history_state_mapping_.FindId(
      std::make_pair(static_cast<int32_t>(code), wrapped_next), true);
  return true;
}

int32_t PaddingRescoringLm::BaseHistory(int32_t history) const {
  if (history >= 0 && history < history_state_mapping_.size()) {
    return history_state_mapping_.Get(history).second;
  }
  return rescoring_lm_->FallbackHistory();
}

}  // namespace speech_decoder
