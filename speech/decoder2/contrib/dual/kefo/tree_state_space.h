// A label-model state space shaped as a tree of label histories: each
// record holds the label that reached it, its parent, the expansions made
// from it, its prediction-network output and saved network state (computed
// once, on first use) and its label costs for the current frame (computed
// at most once per frame). Freed records are reused, the most recently
// freed first. When the model fails (Fail), every label costs kNoLimit
// and no record is expanded until Reset.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_TREE_STATE_SPACE_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_TREE_STATE_SPACE_H_

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/decoder2/contrib/dual/influence_record.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/vesko3/lstm/kefo_util.h"

namespace speech_decoder {

struct KefoRnntState {
  static constexpr int kFreed = -2;

  // Parent id (-1 for the root); in a freed record, the next free record.
  int parent = -1;
  // The label that reached this record (the root: the start label);
  // kFreed in a freed record.
  int label = 0;
  // Expansions made from this record: label -> child id.
  std::unordered_map<int, int> children;
  // True once the record holds its own prediction.
  bool self_contained = false;
  // The prediction network's state after this record's label.
  vesko::NeuralNetworkState decoder_state;
  // Label costs of the current frame; empty until computed.
  std::vector<float> joint_costs;
  // Index of the smallest joint cost.
  int best_label = 0;
  // The prediction network's output for this record.
  std::vector<float> decoder_features;

  bool IsSelfContained() const { return self_contained; }
  bool HasDecoderState() const { return decoder_state != nullptr; }
  bool IsFreed() const { return label == kFreed; }
};

template <typename State>
class BasicRnntStateSpace : public ModelStateSpace {
 public:
  static constexpr float kNoLimit = 1e20f;

  BasicRnntStateSpace(int sos_id, float cost_scale) : sos_id_(sos_id), cost_scale_(cost_scale) {}

  void Reset() override {
    states_.clear();
    costed_.clear();
    marks_.clear();
    free_head_ = -1;
    num_freed_ = 0;
    failure_ = speech::Res();
    const int initial = NewState(-1, sos_id_);
    CHECK(initial == InitialState()) << "initial == InitialState()";
    ComputeInitialPrediction(&states_[initial]);
  }

  int InitialState() override { return 0; }
  speech::Res Failure() const override { return failure_; }

  bool Expand(int state, int label, int* next_state, float* cost, float* extra_cost) override {
    return ExpandWith(state, label, nullptr, next_state, cost);
  }

  bool ExpandInfluenced(int state, int label, InfluenceRecord* influence, int* next_state,
                        float* cost, float* extra_cost) override {
    return ExpandWith(state, label, influence, next_state, cost);
  }

  bool Loop(int state, int* next_state, float* cost, float* extra_cost) override {
    State& record = Evaluate(state);
    if (next_state != nullptr) *next_state = state;
    *cost = record.joint_costs[0];
    return *cost <= kNoLimit && *cost <= record.joint_costs[record.best_label] + kNoLimit;
  }

  bool GetCosts(int state, std::vector<float>* costs) override {
    *costs = Evaluate(state).joint_costs;
    if (!costs->empty()) (*costs)[0] = kNoLimit;
    return true;
  }

  // -s * ln(exp(-a / s) + exp(-b / s)), computed from the smaller cost so
  // that large costs do not underflow.
  float CombineCosts(float a, float b) override {
    const float s = cost_scale_;
    const float low = std::min(a, b);
    const float high = std::max(a, b);
    if (high >= kNoLimit) return low;
    return low - s * std::log1p(std::exp(-(high - low) / s));
  }

  // Keeps the record, the ancestors its prediction is computed from (up to
  // the nearest one that holds its own), and the expansions made from it,
  // which the search is likely to take again. Expansions of those are kept
  // only when they are marked themselves: the tree holds what the live
  // hypotheses reach, not every history that grew from an early one that
  // stays in the beam. What is freed is computed again when taken later.
  void MarkActive(int state_id) override {
    CHECK(state_id < static_cast<int>(states_.size())) << "state_id < states_.size()";
    GrowMarks();
    int id = state_id;
    marks_[id] = true;
    while (!states_[id].IsSelfContained()) {
      const int parent = states_[id].parent;
      if (parent < 0 || marks_[parent]) break;
      id = parent;
      marks_[id] = true;
    }
    for (const auto& [label, child] : states_[state_id].children) marks_[child] = true;
  }

  void CollectGarbage() override {
    GrowMarks();
    for (int id = 0; id < static_cast<int>(states_.size()); ++id) {
      State& record = states_[id];
      if (record.IsFreed() || marks_[id]) continue;
      if (record.parent >= 0) {
        // The parent may itself have been freed and reused; only its own
        // entry for this record goes.
        auto& siblings = states_[record.parent].children;
        const auto it = siblings.find(record.label);
        if (it != siblings.end() && it->second == id) siblings.erase(it);
      }
      record.parent = free_head_;
      record.label = State::kFreed;
      record.children.clear();
      record.decoder_state.reset();
      record.joint_costs.clear();
      record.decoder_features.clear();
      free_head_ = id;
      ++num_freed_;
    }
    marks_.assign(marks_.size(), false);
  }

  // Records ever made since Reset (freed ones included), and those in use.
  int num_states() const { return static_cast<int>(states_.size()); }
  int num_live_states() const { return num_states() - num_freed_; }
  const State& state(int id) const { return states_[id]; }

 protected:
  // The root's prediction, from the start label and no saved state.
  virtual void ComputeInitialPrediction(State* state) = 0;
  // A child's prediction, from its parent's saved network state.
  virtual void ComputePrediction(const void* parent_state, State* state) = 0;
  // The record's label costs for the current frame.
  virtual void ComputeJoint(State* state) = 0;

  // Records the first failure since Reset and logs it; later ones are
  // dropped.
  void Fail(speech::Res failure) {
    if (!failure_.ok()) return;
    failure_ = std::move(failure);
    LOG(ERROR) << failure_.Message();
  }
  bool failed() const { return !failure_.ok(); }

  // Forgets every record's costs (a new frame); predictions stay.
  // Only records evaluated since the last call hold costs: clearing those
  // is clearing every record's, without a walk over all of them each label
  // step (the tree keeps growing through a long utterance).
  void ClearJointCosts() {
    for (const int id : costed_) {
      if (id < static_cast<int>(states_.size())) states_[id].joint_costs.clear();
    }
    costed_.clear();
  }

  int sos_id_;
  float cost_scale_;
  float max_model_cost_ = kNoLimit;
  float max_relative_expansion_cost_ = kNoLimit;
  speech::ScoreCacheInterface* score_cache_ = nullptr;
  const float* encoder_features_ = nullptr;
  int num_encoder_features_ = 0;

 private:
  speech::Res failure_;

  int NewState(int parent, int label) {
    int id;
    if (free_head_ >= 0) {
      id = free_head_;
      State& record = states_[id];
      free_head_ = record.parent;
      --num_freed_;
      record.parent = parent;
      record.label = label;
      record.self_contained = false;
      record.children.clear();
      record.decoder_state.reset();
      record.joint_costs.clear();
    } else {
      id = static_cast<int>(states_.size());
      states_.emplace_back();
      states_.back().parent = parent;
      states_.back().label = label;
    }
    if (parent == -1) states_[id].self_contained = true;
    return id;
  }

  // The record with its costs for the current frame computed.
  State& Evaluate(int id) {
    CHECK(id >= 0 && id < static_cast<int>(states_.size()));
    State* state = &states_[id];
    if (!state->joint_costs.empty()) return *state;
    // After a failure a record's prediction may have failed or been
    // skipped: it is self-contained without a network state, and nothing
    // is expanded from it.
    if (!state->HasDecoderState() && !(failed() && state->IsSelfContained())) {
      CHECK(!state->IsSelfContained()) << "!state->IsSelfContained()";
      const State& pred = states_[state->parent];
      CHECK(pred.HasDecoderState()) << "pred.HasDecoderState()";
      ComputePrediction(pred.decoder_state.get(), state);
      state->self_contained = true;
    }
    ComputeJoint(state);
    costed_.push_back(id);
    return *state;
  }

  bool ExpandWith(int state_id, int label, InfluenceRecord* influence, int* next_state,
                  float* cost) {
    // After a failure a record may lack the saved network state its
    // expansions would start from.
    if (failed()) return false;
    State& record = Evaluate(state_id);
    CHECK(label >= 0 && label < static_cast<int>(record.joint_costs.size()))
        << "label " << label << " outside the model's " << record.joint_costs.size();
    float c = record.joint_costs[label];
    if (influence != nullptr) c = influence->NewPrice(label, c);
    *cost = c;
    if (!(c <= max_model_cost_ &&
          c <= record.joint_costs[record.best_label] + max_relative_expansion_cost_)) {
      return false;
    }
    if (next_state != nullptr) {
      const int candidate = free_head_ >= 0 ? free_head_ : static_cast<int>(states_.size());
      const auto [it, inserted] = record.children.try_emplace(label, candidate);
      *next_state = it->second;
      // `record` may move once NewState appends.
      if (inserted) {
        CHECK(NewState(state_id, label) == *next_state)
            << "states_.NewState(state_id, label) == *next_state";
      }
    }
    return true;
  }

  void GrowMarks() {
    if (marks_.size() < states_.size()) marks_.resize(states_.size(), false);
  }

  std::vector<State> states_;
  // Ids of the records whose costs were computed since ClearJointCosts.
  std::vector<int> costed_;
  std::vector<bool> marks_;
  int free_head_ = -1;
  int num_freed_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_TREE_STATE_SPACE_H_
