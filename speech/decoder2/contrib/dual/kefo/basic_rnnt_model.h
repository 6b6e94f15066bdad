// How the dual search sees a label model: a StatefulModel makes one
// ModelStateSpace per search, whose dense int states are label histories.
// Label 0 is the blank; costs are negative-log, lower is better.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_BASIC_RNNT_MODEL_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_BASIC_RNNT_MODEL_H_

#include <climits>
#include <vector>

#include "speech/common/status.h"

namespace speech {
class ScoreCacheInterface;
}  // namespace speech

namespace speech_decoder {

class FstSearchParams;
class ModelStateSpace;

// The language-model side of one influenced state, which re-prices label
// costs (influence_record.h).
class InfluenceRecord;

class StatefulModel {
 public:
  virtual ~StatefulModel() = default;
  // A new state space over this model, owned by the caller; the model
  // must outlive it.
  virtual ModelStateSpace* CreateStateSpace() = 0;
};

class ModelStateSpace {
 public:
  virtual ~ModelStateSpace() = default;

  // Binds to one search; `score_cache` (not owned) carries each frame's
  // encoder output. False when the space cannot work with them.
  virtual bool Init(const FstSearchParams& params, speech::ScoreCacheInterface* score_cache) = 0;
  // Forgets every state and builds the initial one.
  virtual void Reset() = 0;
  virtual int InitialState() = 0;
  virtual void StartFrame(int frame_index, const void* frame) = 0;
  virtual void EndFrame() {}
  // Emits `label` from `state`: false when pruned. *next_state (when
  // asked for) and *cost are set on success; *extra_cost is left alone.
  virtual bool Expand(int state, int label, int* next_state, float* cost,
                      float* extra_cost) = 0;
  // As Expand, with the cost re-priced by `influence` before pruning.
  virtual bool ExpandInfluenced(int state, int label, InfluenceRecord* influence,
                                int* next_state, float* cost, float* extra_cost) = 0;
  // Takes the blank.
  virtual bool Loop(int state, int* next_state, float* cost, float* extra_cost) = 0;
  // Every label's cost from `state` on this frame.
  virtual bool GetCosts(int state, std::vector<float>* costs) = 0;
  // The cost of either a or b, for merging hypotheses.
  virtual float CombineCosts(float a, float b) = 0;
  virtual int MinLabelSteps() { return 0; }
  virtual int MaxLabelSteps() { return INT_MAX; }
  // Keeps `state` (and what it needs) at the next CollectGarbage.
  virtual void MarkActive(int state) = 0;
  // Frees every state not marked since the last collection.
  virtual void CollectGarbage() = 0;
  // Network work done, for inspectors; -1 when not counted.
  virtual int WorkCount() { return -1; }
  // The first failure of the model since Reset (a network that would not
  // run); OK while there is none. The search reports it as its status.
  virtual speech::Res Failure() const { return speech::Res(); }

  // The labels that Expand and ExpandInfluenced take: `lowest` to `end` - 1.
  // The search refuses a graph or a sentence-end label outside them, so
  // that no label the model lacks reaches it.
  struct LabelRange {
    int lowest = INT_MIN;
    int end = INT_MAX;
    bool Contains(int label) const { return label >= lowest && label < end; }
  };
  // The whole int range unless the space says otherwise.
  virtual LabelRange Labels() { return LabelRange(); }
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_BASIC_RNNT_MODEL_H_
