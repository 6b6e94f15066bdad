// A label model for search tests whose costs come from a table: a state is
// a label history (the root, 0, is the empty one), and the cost of label l
// from a history whose last label is p (0 for the root) on frame f is
// costs[f][p][l] (label 0 is the blank; the blank keeps the history). A cost of
// 1e20 or more prunes the label. Hypotheses are merged by min or by
// log-addition in the given scale; every Expand, Loop and GetCosts counts
// as one unit of work.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_TESTING_SCRIPTED_MODEL_STATE_SPACE_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_TESTING_SCRIPTED_MODEL_STATE_SPACE_H_

#include <algorithm>
#include <climits>
#include <map>
#include <cmath>
#include <utility>
#include <vector>

#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"

namespace speech_decoder {
namespace testing {

// costs[frame][state][label]
using CostTable = std::vector<std::vector<std::vector<float>>>;

struct ScriptedModelOptions {
  bool log_add = false;
  float scale = 1;
  int min_label_steps = 0;
  int max_label_steps = INT_MAX;
  bool init_result = true;
};

// What a state space did, kept by the model so that tests can read it after
// the search owns the space.
struct ScriptedModelRecord {
  std::vector<int> collection_frames;  // frame of each CollectGarbage
  std::vector<int> started_frames;     // every StartFrame index
  int work = 0;
};

class ScriptedModelStateSpace : public ModelStateSpace {
 public:
  ScriptedModelStateSpace(const CostTable* costs, const ScriptedModelOptions& options,
                          ScriptedModelRecord* record)
      : costs_(costs), options_(options), record_(record) {}

  bool Init(const FstSearchParams&, speech::ScoreCacheInterface*) override {
    return options_.init_result;
  }
  void Reset() override {
    last_label_.assign(1, 0);
    children_.clear();
  }
  int InitialState() override { return 0; }
  void StartFrame(int frame_index, const void*) override {
    frame_ = frame_index;
    record_->started_frames.push_back(frame_index);
  }
  bool Expand(int state, int label, int* next_state, float* cost, float*) override {
    ++record_->work;
    const float c = Cost(state, label);
    if (!(c < 1e20f)) return false;
    if (next_state != nullptr) {
      auto [it, inserted] =
          children_.try_emplace({state, label}, static_cast<int>(last_label_.size()));
      if (inserted) last_label_.push_back(label);
      *next_state = it->second;
    }
    *cost = c;
    return true;
  }
  bool ExpandInfluenced(int state, int label, InfluenceRecord*, int* next_state, float* cost,
                        float* extra_cost) override {
    return Expand(state, label, next_state, cost, extra_cost);
  }
  bool Loop(int state, int* next_state, float* cost, float*) override {
    ++record_->work;
    const float c = Cost(state, 0);
    if (!(c < 1e20f)) return false;
    *next_state = state;
    *cost = c;
    return true;
  }
  bool GetCosts(int state, std::vector<float>* costs) override {
    ++record_->work;
    *costs = Row(state);
    return true;
  }
  float CombineCosts(float a, float b) override {
    if (!options_.log_add) return std::min(a, b);
    const float s = options_.scale;
    const float low = std::min(a, b);
    const float high = std::max(a, b);
    return low - s * std::log1p(std::exp((low - high) / s));
  }
  int MinLabelSteps() override { return options_.min_label_steps; }
  int MaxLabelSteps() override { return options_.max_label_steps; }
  void MarkActive(int) override {}
  void CollectGarbage() override { record_->collection_frames.push_back(frame_); }
  int WorkCount() override { return record_->work; }

 private:
  const std::vector<float>& Row(int state) const {
    const int frame = std::min<int>(frame_, static_cast<int>(costs_->size()) - 1);
    return (*costs_)[frame][last_label_[state]];
  }
  float Cost(int state, int label) const {
    const std::vector<float>& row = Row(state);
    return label >= 0 && label < static_cast<int>(row.size()) ? row[label] : 1e20f;
  }

  const CostTable* costs_;
  ScriptedModelOptions options_;
  ScriptedModelRecord* record_;
  int frame_ = 0;
  std::vector<int> last_label_ = {0};
  std::map<std::pair<int, int>, int> children_;
};

class ScriptedModel : public StatefulModel {
 public:
  ScriptedModel(CostTable costs, ScriptedModelOptions options)
      : costs_(std::move(costs)), options_(options) {}

  ModelStateSpace* CreateStateSpace() override {
    return new ScriptedModelStateSpace(&costs_, options_, &record_);
  }
  const ScriptedModelRecord& record() const { return record_; }
  const CostTable& costs() const { return costs_; }

 private:
  CostTable costs_;
  ScriptedModelOptions options_;
  ScriptedModelRecord record_;
};

}  // namespace testing
}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_TESTING_SCRIPTED_MODEL_STATE_SPACE_H_
