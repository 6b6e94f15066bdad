/*
 * Prices labels with a rescoring language model and remembers the answers per LM state. Expand
 * fetches the state's record; on the first lookup of a label the record asks the LM for weights
 * and next state, and the combiner then folds the weights into a cost. A label model's own cost
 * comes in through NewPrice, while Weight prices on top of zero. MarkActive flags records to keep,
 * and CollectGarbage drops the rest.
 */
#include "speech/decoder2/contrib/dual/influence_model.h"

#include <type_traits>

namespace speech_decoder {

static_assert(std::is_same_v<InfluenceRecord::Weights, RescoringWeights>,
              "records hold the LM's weight lists");

const InfluenceRecord::Entry& InfluenceRecord::Lookup(int label) {
  // try_emplace inserts before the LM is asked, so a second lookup of the label returns the stored
  // entry; a failed transition is remembered in the same way.
  const auto [it, inserted] = entries_.try_emplace(label);
  Entry& entry = it->second;
  if (inserted) {
    int32_t next = 0;
    if (model_->components()->rescoring_lm()->Transition(lm_state_, label, &entry.weights,
                                                          &next, 0.0f)) {
      entry.next_state = next;
    } else {
      // No transition: no weight, and the LM starts over.
      entry.weights.clear();
      entry.next_state = model_->start_state();
    }
  }
  return entry;
}

int InfluenceRecord::NextState(int label) { return Lookup(label).next_state; }

float InfluenceRecord::Weight(int label) { return NewPrice(label, 0.0f); }

float InfluenceRecord::NewPrice(int label, float cost) {
  const Entry& entry = Lookup(label);
  // An empty list leaves the cost as it came, without asking the combiner: a label without a
  // transition at cost 3 stays at 3.
  if (entry.weights.empty()) return cost;
  const RescoringComponents* components = model_->components();
  return components->weight_combiner()->CombinedWeight(
      entry.weights, components->rescoring_lm()->LabelStatus(label), cost);
}

InfluenceModel::InfluenceModel(RescoringComponents* components)
    : components_(components),
      start_state_(components != nullptr && components->rescoring_lm() != nullptr
                       ? components->rescoring_lm()->InitialHistory()
                       : 0) {}

bool InfluenceModel::Init(const FstSearchParams& /*params*/,
                          speech::ScoreCacheInterface* /*score_cache*/) {
  return components_ != nullptr && components_->IsValid();
}

void InfluenceModel::Reset() {
  records_.clear();
  if (components_ != nullptr && components_->rescoring_lm() != nullptr) {
    components_->rescoring_lm()->Reset();
  }
}

int InfluenceModel::InitialState() {
  if (components_ == nullptr || components_->rescoring_lm() == nullptr) return start_state_;
  return components_->rescoring_lm()->InitialHistory();
}

InfluenceRecord* InfluenceModel::GetRecord(int state) {
  // operator[] leaves a null pointer for a new state, filled on the next line. The record lives on
  // the heap, so the returned pointer survives a rehash of the map.
  std::unique_ptr<InfluenceRecord>& record = records_[state];
  if (record == nullptr) record = std::make_unique<InfluenceRecord>(this, state);
  return record.get();
}

bool InfluenceModel::Expand(int state, int label, int* next_state, float* cost,
                            float* extra_cost) {
  InfluenceRecord* record = GetRecord(state);
  // NextState fills the entry and Weight finds it again, so the two calls cost one LM transition.
  if (next_state != nullptr) *next_state = record->NextState(label);
  *cost = record->Weight(label);
  if (extra_cost != nullptr) *extra_cost = *cost;
  return true;
}

bool InfluenceModel::ExpandInfluenced(int state, int label, InfluenceRecord* /*influence*/,
                                      int* next_state, float* cost, float* extra_cost) {
  return Expand(state, label, next_state, cost, extra_cost);
}

bool InfluenceModel::Loop(int state, int* next_state, float* cost, float* extra_cost) {
  if (next_state != nullptr) *next_state = state;
  *cost = 0;
  if (extra_cost != nullptr) *extra_cost = 0;
  return true;
}

void InfluenceModel::MarkActive(int state) {
  // find, not operator[]: marking an uncached state must not insert a null pointer, which
  // CollectGarbage would dereference.
  const auto it = records_.find(state);
  if (it != records_.end()) it->second->set_used(true);
}

void InfluenceModel::CollectGarbage() {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second->used()) {
      it->second->set_used(false);
      ++it;
    } else {
      it = records_.erase(it);
    }
  }
}

}  // namespace speech_decoder
