// Biasing a label model by a rescoring language model while the dual search
// runs: the LM's weight for a label is folded into the label's cost.
//
// InfluenceRecord (influence_record.h): what one LM state says about labels.
// InfluenceModel: a ModelStateSpace whose states are LM states and whose
// label costs are LM weights; it caches one record per LM state in use.
// PairModelStateSpace (pair_model_state_space.h) and InfluencedStatefulModel
// (influenced_stateful_model.h) pair it with a label model.
//
// Both use the LM's matcher on every lookup: one search at a time.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_MODEL_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_MODEL_H_

#include <memory>
#include <unordered_map>
#include <vector>

#include "speech/decoder2/contrib/dual/influence_record.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/decoder2/rescoring/rescoring_components.h"

namespace speech_decoder {

class InfluenceModel : public ModelStateSpace {
 public:
  // components (not owned; may be null, Init then fails) must outlive this.
  explicit InfluenceModel(RescoringComponents* components);

  // True when the components, their LM and their combiner are present; the
  // arguments are not used.
  bool Init(const FstSearchParams& params, speech::ScoreCacheInterface* score_cache) override;
  // Destroys every record, then resets the LM.
  void Reset() override;
  // The LM's start state.
  int InitialState() override;
  void StartFrame(int frame_index, const void* frame) override {}
  // Next state and both costs from the state's record: the LM weight of the
  // label. Always true.
  bool Expand(int state, int label, int* next_state, float* cost, float* extra_cost) override;
  // As Expand; the influence is not used.
  bool ExpandInfluenced(int state, int label, InfluenceRecord* influence, int* next_state,
                        float* cost, float* extra_cost) override;
  // Stays in the state at no cost.
  bool Loop(int state, int* next_state, float* cost, float* extra_cost) override;
  // No cost vector.
  bool GetCosts(int state, std::vector<float>* costs) override { return false; }
  // The smaller cost (b when equal).
  float CombineCosts(float a, float b) override { return a < b ? a : b; }
  // Keeps the state's record, when cached, at the next CollectGarbage.
  void MarkActive(int state) override;
  // Destroys every record not marked since the last collection.
  void CollectGarbage() override;
  // The number of cached records.
  int WorkCount() override { return static_cast<int>(records_.size()); }

  // The record of LM state `state`, created when missing; valid until a
  // CollectGarbage that finds it unmarked, or Reset.
  InfluenceRecord* GetRecord(int state);
  // Whether `state` has a cached record.
  bool HasRecord(int state) const { return records_.count(state) != 0; }

  RescoringComponents* components() const { return components_; }
  // The LM state a failed transition leads to: its start state, read once.
  int start_state() const { return start_state_; }

 private:
  RescoringComponents* components_;
  int start_state_;
  std::unordered_map<int, std::unique_ptr<InfluenceRecord>> records_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_MODEL_H_
