// speech_decoder::PairModelStateSpace: the product of two model state
// spaces. A pair state is an id into a table of (first state, second state)
// pairs, numbered densely from 0 in order of first use; ids only grow until
// Reset, so an id a search still holds never changes its meaning. A subclass
// says how a pair expands (ExpandPair, LoopPair) and how costs combine.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_PAIR_MODEL_STATE_SPACE_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_PAIR_MODEL_STATE_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"

namespace speech_decoder {

template <typename First, typename Second>
class PairModelStateSpace : public ModelStateSpace {
 public:
  using Pair = std::pair<int, int>;  // (first state, second state)

  PairModelStateSpace(std::unique_ptr<First> first, std::unique_ptr<Second> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  // Init of the first, then of the second.
  bool Init(const FstSearchParams& params, speech::ScoreCacheInterface* score_cache) override {
    return first_->Init(params, score_cache) && second_->Init(params, score_cache);
  }

  // Resets both and forgets every pair.
  void Reset() override {
    first_->Reset();
    second_->Reset();
    ids_.clear();
    pairs_.clear();
  }

  int InitialState() override {
    return PairId(Pair(first_->InitialState(), second_->InitialState()));
  }

  // The second space gets only the frame index.
  void StartFrame(int frame_index, const void* frame) override {
    first_->StartFrame(frame_index, frame);
    second_->StartFrame(frame_index, nullptr);
  }

  void EndFrame() override {
    first_->EndFrame();
    second_->EndFrame();
  }

  // Without a next-state request no pair is looked up or added.
  bool Expand(int state, int label, int* next_state, float* cost, float* extra_cost) override {
    Pair next;
    if (!ExpandPair(pair(state), label, next_state != nullptr ? &next : nullptr, cost,
                    extra_cost)) {
      return false;
    }
    if (next_state != nullptr) *next_state = PairId(next);
    return true;
  }

  bool ExpandInfluenced(int state, int label, InfluenceRecord* /*influence*/, int* next_state,
                        float* cost, float* extra_cost) override {
    return Expand(state, label, next_state, cost, extra_cost);
  }

  bool Loop(int state, int* next_state, float* cost, float* extra_cost) override {
    Pair next;
    if (!LoopPair(pair(state), &next, cost, extra_cost)) return false;
    if (next_state != nullptr) *next_state = PairId(next);
    return true;
  }

  bool GetCosts(int state, std::vector<float>* costs) override { return false; }

  void MarkActive(int state) override {
    const Pair p = pair(state);
    first_->MarkActive(p.first);
    second_->MarkActive(p.second);
  }

  // The pair table keeps every pair until Reset.
  void CollectGarbage() override {
    first_->CollectGarbage();
    second_->CollectGarbage();
  }

  // -1 when either part does not count its work.
  int WorkCount() override {
    const int a = first_->WorkCount();
    const int b = second_->WorkCount();
    if (a == -1 || b == -1) return -1;
    return a + b;
  }

  // The pair of id `state`; the id must have been handed out since Reset.
  Pair pair(int state) const {
    CHECK(state >= 0 && state < static_cast<int>(pairs_.size()))
        << "pair state " << state << " outside the " << pairs_.size() << " pairs";
    return pairs_[state];
  }
  int num_pairs() const { return static_cast<int>(pairs_.size()); }

  First* first() const { return first_.get(); }
  Second* second() const { return second_.get(); }

 protected:
  // Emits `label` from pair p; *next (null when no next state is asked for)
  // receives the next pair.
  virtual bool ExpandPair(const Pair& p, int label, Pair* next, float* cost,
                          float* extra_cost) = 0;
  // Takes the blank from pair p.
  virtual bool LoopPair(const Pair& p, Pair* next, float* cost, float* extra_cost) = 0;

  // The id of p, added when new.
  int PairId(const Pair& p) {
    const auto [it, inserted] = ids_.try_emplace(p, static_cast<int>(pairs_.size()));
    if (inserted) pairs_.push_back(p);
    return it->second;
  }

 private:
  struct PairHash {
    size_t operator()(const Pair& p) const {
      return std::hash<uint64_t>()(
          (static_cast<uint64_t>(static_cast<uint32_t>(p.first)) << 32) |
          static_cast<uint32_t>(p.second));
    }
  };

  std::unique_ptr<First> first_;
  std::unique_ptr<Second> second_;
  std::unordered_map<Pair, int, PairHash> ids_;
  std::vector<Pair> pairs_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_PAIR_MODEL_STATE_SPACE_H_
