// speech_decoder::RescoringComponents: a rescoring LM with the weight
// combiner that turns its per-model costs into one cost; its Transition is
// what the rescored backtraces call for every word they extend.
//
// speech_decoder::RescoringReachability: for a state of the rescoring LM,
// the sorted decoder-graph labels that can follow it (the LM's next words
// mapped through a word-reachability table), cached per state. Users mark
// the entries they still hold and Sweep drops the rest.
//
// Both are used by one decoder on the thread that runs its search.
#ifndef SPEECH_DECODER2_RESCORING_RESCORING_COMPONENTS_H_
#define SPEECH_DECODER2_RESCORING_RESCORING_COMPONENTS_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/decoder2/rescoring/weight_combiner.h"

namespace speech_decoder {

class RescoringComponents {
 public:
  RescoringComponents() = default;
  RescoringComponents(std::unique_ptr<RescoringLm> lm,
                      std::unique_ptr<WeightCombiner> combiner)
      : rescoring_lm_(std::move(lm)), weight_combiner_(std::move(combiner)) {}
  // The combiner goes first, then the LM.
  ~RescoringComponents() {
    weight_combiner_.reset();
    rescoring_lm_.reset();
  }
  RescoringComponents(const RescoringComponents&) = delete;
  RescoringComponents& operator=(const RescoringComponents&) = delete;

  // From LM state `state` on `label`: false (cost unchanged) when the LM has
  // no transition; else *cost becomes the combined cost and *next the LM's
  // next state.
  bool Transition(int32_t state, int32_t label, float* cost, int32_t* next);

  // Both the LM and the combiner are present.
  bool IsValid() const {
    return rescoring_lm_ != nullptr && weight_combiner_ != nullptr;
  }

  RescoringLm* rescoring_lm() const { return rescoring_lm_.get(); }
  WeightCombiner* weight_combiner() const { return weight_combiner_.get(); }
  void set_rescoring_lm(std::unique_ptr<RescoringLm> lm) {
    rescoring_lm_ = std::move(lm);
  }
  void set_weight_combiner(std::unique_ptr<WeightCombiner> combiner) {
    weight_combiner_ = std::move(combiner);
  }

 private:
  std::unique_ptr<RescoringLm> rescoring_lm_;
  std::unique_ptr<WeightCombiner> weight_combiner_;
};

class RescoringReachability {
 public:
  using WordRanges = std::vector<std::pair<int32_t, int32_t>>;

  struct Entry {
    std::vector<int32_t> labels;  // ascending, unique
    bool in_use = false;
  };

  // Borrows all three; lm may be null (every lookup then answers null).
  RescoringReachability(const WordRanges& word_ranges,
                        const std::vector<int32_t>& labels, RescoringLm* lm);

  // The cached label set of `state`, computed on first use; null when
  // disabled or when the set is empty. The entry stays valid until it is
  // swept or cleared.
  Entry* LabelSet(int32_t state);
  // Drops unmarked entries and unmarks the others.
  void Sweep();
  void Clear() { cache_.clear(); }

  bool enabled() const { return enabled_; }
  size_t cache_size() const { return cache_.size(); }

 private:
  const WordRanges& word_ranges_;
  const std::vector<int32_t>& labels_;
  RescoringLm* lm_;
  std::unordered_map<int32_t, std::unique_ptr<Entry>> cache_;
  bool enabled_;
  std::vector<int32_t> words_;  // scratch for CollectNextLabels
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_RESCORING_COMPONENTS_H_
