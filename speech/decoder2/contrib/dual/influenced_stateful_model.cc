/*
 * Pairs a label model's state space with an LM-driven influence model, so that a search state
 * stands for a model state and an LM state together. CreateStateSpace builds both halves, and Init
 * must run before GetCosts because it sets the re-pricing limit and sizes the histogram. GetCosts
 * refills that one histogram on every call that uses a limit, while expansion and looping move the
 * two halves of a pair by different rules.
 */
#include "speech/decoder2/contrib/dual/influenced_stateful_model.h"

#include <climits>
#include <vector>

#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/internal/score_histogram.h"

namespace speech_decoder {
namespace {

constexpr float kNoLimit = 1e20f;

class InfluencedModelStateSpace : public PairModelStateSpace<ModelStateSpace, InfluenceModel> {
 public:
  using PairModelStateSpace::PairModelStateSpace;

  bool Init(const FstSearchParams& params, speech::ScoreCacheInterface* score_cache) override {
    const DualSearchParams& dual = params.GetExtension(DualSearchParams::id);
    max_influenced_labels_ = dual.max_influenced_labels();
    // With a limit of 0 the histogram stays uninitialised, which is fine because GetCosts then
    // leaves it alone.
    if (max_influenced_labels_ > 0) {
      // A histogram without buckets is a configuration error, not a broken
      // invariant: refuse it here rather than at the histogram's checks.
      const float range = dual.max_model_cost();
      const int buckets = params.histogram_buckets();
      // Written as !(x > 0) so that NaN is refused too. The last test catches a bucket width that
      // underflows: a denormal range near 1e-45 over 100 buckets divides to 0.
      if (!(range > 0) || buckets <= 0 || !(range / static_cast<float>(buckets) > 0)) {
        return false;
      }
      histogram_.Init(range, buckets);
    }
    return PairModelStateSpace::Init(params, score_cache);
  }

  float CombineCosts(float a, float b) override { return first()->CombineCosts(a, b); }

  // The model's labels, and every negative one, which the LM prices alone.
  LabelRange Labels() override {
    LabelRange labels = first()->Labels();
    labels.lowest = INT_MIN;
    return labels;
  }

  bool GetCosts(int state, std::vector<float>* costs) override {
    const Pair p = pair(state);
    if (!first()->GetCosts(p.first, costs)) return false;
    float threshold = kNoLimit;
    if (max_influenced_labels_ >= 1) {
      histogram_.Clear();
      // Every cost is counted, the blank's included, so the blank can take up one of the places
      // the limit allows.
      for (const float cost : *costs) histogram_.Add(cost);
      threshold = histogram_.Threshold(max_influenced_labels_);
    }
    InfluenceRecord* record = second()->GetRecord(p.second);
    for (size_t label = 1; label < costs->size(); ++label) {
      float& cost = (*costs)[label];
      // The comparison is strict: a cost equal to the threshold keeps the model's own price.
      if (cost < threshold) cost = record->NewPrice(static_cast<int>(label), cost);
    }
    return true;
  }

 protected:
  bool ExpandPair(const Pair& p, int label, Pair* next, float* cost,
                  float* extra_cost) override {
    InfluenceRecord* record = second()->GetRecord(p.second);
    if (label < 0) {
      // Not a model label: the LM's cost alone.
      *cost = record->NewPrice(label, 0.0f);
      if (extra_cost != nullptr) *extra_cost = *cost;
      if (next != nullptr) next->first = 0;
    } else if (!first()->ExpandInfluenced(p.first, label, record,
                                          next != nullptr ? &next->first : nullptr, cost,
                                          extra_cost)) {
      return false;
    }
    // The record is the one of the LM state before the label, so this is the step that advances
    // the LM, for negative labels too.
    if (next != nullptr) next->second = record->NextState(label);
    return true;
  }

  bool LoopPair(const Pair& p, Pair* next, float* cost, float* extra_cost) override {
    // Unlike in ExpandPair, next is dereferenced unconditionally and must not be null.
    if (!first()->Loop(p.first, &next->first, cost, extra_cost)) return false;
    next->second = p.second;
    return true;
  }

 private:
  ScoreHistogram<float> histogram_;
  int max_influenced_labels_ = 0;
};

}  // namespace

ModelStateSpace* InfluencedStatefulModel::CreateStateSpace() {
  std::unique_ptr<ModelStateSpace> model(model_->CreateStateSpace());
  // The influence model gets a bare pointer to the components, so this model must outlive the
  // spaces it makes.
  return new InfluencedModelStateSpace(std::move(model),
                                       std::make_unique<InfluenceModel>(components_.get()));
}

}  // namespace speech_decoder
