// speech_decoder::PaddingRescoringLm: makes a partial rescoring LM total.
// Transition never fails: where the wrapped LM has no path, the word gets
// the wrapped LM's no-value marker and the walk continues from its
// fallback history. Each history is a dense id of a pair (word digest,
// wrapped history); the digest is a shift-and-XOR hash of the words seen
// since the initial history, so hypotheses with different word sequences
// mostly keep apart even where the wrapped LM merges them. The 32-bit digest
// can collide: two sequences may then share an id.
//
// The table of pairs is per run: Reset and Init rebuild it, and it grows with
// the distinct pairs reached. Transition needs it built.
#ifndef SPEECH_DECODER2_RESCORING_PADDING_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_PADDING_RESCORING_LM_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"

namespace speech_decoder {

// Dense ids 0, 1, 2, ... for (word code, wrapped history) pairs, in order of
// first appearance.
class HistoryStateMapping {
 public:
  using Pair = std::pair<int32_t, int32_t>;

  // The id of pair; a new pair gets the next id when insert is true, else
  // the answer is -1.
  int32_t FindId(const Pair& pair, bool insert);
  const Pair& Get(int32_t id) const { return pairs_[id]; }
  int32_t size() const { return static_cast<int32_t>(pairs_.size()); }
  void Clear();

 private:
  struct PairHash {
    size_t operator()(const Pair& p) const {
      return (static_cast<uint64_t>(static_cast<uint32_t>(p.first)) << 32 |
              static_cast<uint32_t>(p.second)) *
             0x9e3779b97f4a7c15ull;
    }
  };

  std::unordered_map<Pair, int32_t, PairHash> ids_;
  std::vector<Pair> pairs_;
};

class PaddingRescoringLm : public RescoringLmDecorator {
 public:
  static constexpr int32_t kPaddingInitialState = 0;

  explicit PaddingRescoringLm(std::unique_ptr<RescoringLm> lm)
      : RescoringLmDecorator(std::move(lm)) {}

  bool IsPartial() const override { return false; }
  void Reset() override;
  int32_t InitialHistory() const override { return kPaddingInitialState; }
  // Always true.
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override;
  // The wrapped history of an id handed out, else the wrapped LM's
  // fallback history.
  int32_t BaseHistory(int32_t history) const override;
  speech::Status Init(const RescoringLmParams& params) override;

  const HistoryStateMapping& history_state_mapping() const {
    return history_state_mapping_;
  }

 private:
  void RebuildMapping();

  HistoryStateMapping history_state_mapping_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_PADDING_RESCORING_LM_H_
