// speech_decoder::InfluenceRecord: what one rescoring-LM state says about
// labels (the next LM state and the LM's weights), for the InfluenceModel
// that owns it (influence_model.h). Entries are filled on first use of a
// label and never change. Label models re-price costs through NewPrice.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_RECORD_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_RECORD_H_

#include <unordered_map>

#include "absl/container/inlined_vector.h"

namespace speech_decoder {

class InfluenceModel;

class InfluenceRecord {
 public:
  // The rescoring LM's per-model weights (RescoringWeights).
  using Weights = absl::InlinedVector<float, 8>;

  InfluenceRecord(InfluenceModel* model, int lm_state) : model_(model), lm_state_(lm_state) {}
  InfluenceRecord(const InfluenceRecord&) = delete;
  InfluenceRecord& operator=(const InfluenceRecord&) = delete;

  // The LM state after `label`; the LM's start state when the LM has no
  // transition for it.
  int NextState(int label);
  // The combined LM weight of `label` over a base cost of 0; 0 when the LM
  // has no transition for it.
  float Weight(int label);
  // `cost` combined with the LM weights of `label`; `cost` itself when the
  // LM has no transition for it.
  float NewPrice(int label, float cost);

  int lm_state() const { return lm_state_; }
  bool used() const { return used_; }
  void set_used(bool used) { used_ = used; }

 private:
  struct Entry {
    int next_state = 0;
    Weights weights;  // empty: no transition
  };

  // The entry of `label`, asking the LM on first use.
  const Entry& Lookup(int label);

  InfluenceModel* model_;
  int lm_state_;
  bool used_ = false;
  std::unordered_map<int, Entry> entries_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_INFLUENCE_RECORD_H_
