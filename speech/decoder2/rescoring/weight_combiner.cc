/*
 * Combines the first-pass LM cost of a word with the costs from one or more rescoring models, and
 * inverts that to recover the first-pass cost. CombineEach and InvertEach work out one value per
 * model, and the sum, min and max-then-min subclasses reduce these values to one result; the sum's
 * inverse instead solves for the cost directly. A result pairs a cost with an index: the deciding
 * model, -2 for a sum, or -1 when the given cost is kept. CreateWeightCombiner picks the subclass
 * and runs Init, which checks the parameters and records whether inversion is possible.
 */
#include "speech/decoder2/rescoring/weight_combiner.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "speech/vesko3/text_norm/approx_equal_float.h"

namespace speech_decoder {

// num_models_ reads the member params_, because the argument has been moved from by then; the
// class must therefore declare params_ before num_models_.
WeightCombiner::WeightCombiner(std::vector<std::string> identifiers,
                               std::vector<WeightCombinationParams> params)
    : identifiers_(std::move(identifiers)),
      params_(std::move(params)),
      num_models_(static_cast<int32_t>(params_.size())) {}

speech::Status WeightCombiner::Init() {
  if (params_.size() != identifiers_.size()) {
    return speech::Status(
        INITIALIZATION_ERROR,
        absl::StrCat("different number of identifiers and weight params ",
                     identifiers_.size(), " vs ", params_.size()));
  }
  if (identifiers_.empty()) {
    return speech::Status(INITIALIZATION_ERROR,
                          "invalid number of identifiers.");
  }
  // IsInvertible is virtual, so this belongs in Init: a call from the base constructor would not
  // reach the subclass.
  invertible_ = IsInvertible();
  return speech::Status::OK();
}

// Returns the lattice scale first and the rescoring scale second. Label status 2, a label outside
// the label set, selects the separate OOV pair, but only if the parameters enable it.
std::pair<float, float> WeightCombiner::Scales(const WeightCombinationParams& p,
                                               int label_status) {
  if (p.use_oov_interpolation_scale() && label_status == 2) {
    return {p.oov_lattice_lm_scale(), p.oov_rescore_lm_scale()};
  }
  return {p.lattice_lm_scale(), p.rescore_lm_scale()};
}

// Tells whether combined cost c must give way to lattice cost l. A model that may only lower costs
// reverts when c is above l, one that may only raise them when c is below. An explicit
// positive_biasing, even when false, takes precedence over the mixing method.
bool WeightCombiner::Reverts(const WeightCombinationParams& p, float c,
                             float l) const {
  if (p.has_positive_biasing()) {
    return p.positive_biasing() ? c > l : c < l;
  }
  switch (p.lm_mixing_method()) {
    case LM_MIXING_METHOD_MIN:
      return c > l;
    case LM_MIXING_METHOD_MAX:
      return c < l;
    default:
      return false;
  }
}

namespace {

// Fills *out with f(params[i], w) for each of the n models' weights w; a
// model without a weight gives kNoWeight.
template <typename F>
void MapModels(int32_t n, const std::vector<WeightCombinationParams>& params,
               const RescoringWeights& weights, RescoringWeights* out, F f) {
  // Clearing comes before the weights are read, so out must not be the same vector as weights.
  out->clear();
  for (int32_t i = 0; i < n; ++i) {
    const float w = i < static_cast<int32_t>(weights.size()) ? weights[i]
                                                             : kNoWeight;
    out->push_back(w == kNoWeight ? kNoWeight : f(params[i], w));
  }
}

}  // namespace

void WeightCombiner::CombineEach(const RescoringWeights& weights,
                                 int label_status, RescoringWeights* out,
                                 float lattice_cost) const {
  MapModels(num_models_, params_, weights, out,
            [&](const WeightCombinationParams& p, float w) {
              const auto [s1, s2] = Scales(p, label_status);
              // With both scales 0.5, a lattice cost of 4 and a model cost of 2 give 3.
              float c = std::fma(s1, lattice_cost, s2 * w);
              // The order matters: the floor applies to the scaled sum, normalization then maps
              // that to log(exp(c) + 1), and the final value is what gets compared with the
              // lattice cost.
              if (p.has_min_rescoring_weight()) {
                c = std::max(c, p.min_rescoring_weight());
              }
              if (p.local_normalization()) c = std::log(std::exp(c) + 1.0f);
              return Reverts(p, c, lattice_cost) ? lattice_cost : c;
            });
}

// Solves CombineEach's formula for the lattice cost, model by model. With scales of 0.5 and a
// model cost of 2, a combined cost of 3 gives (3 - 1) / 0.5 = 4.
void WeightCombiner::InvertEach(const RescoringWeights& weights,
                                int label_status, RescoringWeights* out,
                                float combined_cost) const {
  MapModels(num_models_, params_, weights, out,
            [&](const WeightCombinationParams& p, float w) {
              const auto [s1, s2] = Scales(p, label_status);
              float x;
              if (p.local_normalization()) {
                // log(exp(c) + 1) is positive for finite c, so a cost of zero or less has no
                // inverse here; it passes through instead of reaching the logarithm of zero or a
                // negative number.
                x = combined_cost <= 0
                        ? combined_cost
                        : (std::log(std::exp(combined_cost) - 1.0f) - s2 * w) /
                              s1;
              } else {
                x = (combined_cost - s2 * w) / s1;
              }
              // If combining had reverted, the combined cost already is the lattice cost. For a
              // model that only lowers, with scales 0.5, model cost 6 and lattice cost 4, the sum
              // 5 reverts to 4; inverting 4 gives x = 2, and since 4 is above 2, the result is 4
              // again.
              return Reverts(p, combined_cost, x) ? combined_cost : x;
            });
}

IndexedCost WeightCombiner::CombineWeights(const RescoringWeights& weights,
                                           int label_status,
                                           float lattice_cost) const {
  // A model list of the wrong length, such as an empty one, leaves the lattice cost as it is.
  if (static_cast<int32_t>(weights.size()) != num_models_) {
    return {-1, lattice_cost};
  }
  const IndexedCost r = Combine(weights, label_status, lattice_cost);
  // A cost that is practically unchanged is reported with index -1, so no model is credited with
  // it. The second test catches a reduction in which every model lacked a weight.
  if (vesko::ApproxEqualFloat(r.second, lattice_cost) ||
      r.second == kNoWeight) {
    return {-1, lattice_cost};
  }
  return r;
}

// Sum.

bool SumWeightCombiner::IsInvertible() const {
  for (const WeightCombinationParams& p : params_) {
    if (p.lattice_lm_scale() == 0 || p.has_positive_biasing() ||
        p.lm_mixing_method() == LM_MIXING_METHOD_MIN ||
        p.lm_mixing_method() == LM_MIXING_METHOD_MAX) {
      return false;
    }
  }
  return true;
}

IndexedCost SumWeightCombiner::Combine(const RescoringWeights& weights,
                                       int label_status,
                                       float lattice_cost) const {
  RescoringWeights v;
  CombineEach(weights, label_status, &v, lattice_cost);
  float total = 0;
  bool any = false;
  for (int32_t i = 0; i < num_models_; ++i) {
    if (v[i] != kNoWeight) {
      total += v[i];
      any = true;
    } else {
      // A model without a weight counts as if its cost equalled the lattice cost, which keeps
      // totals comparable between words. With scales of 0.5 throughout, lattice cost 4 and one
      // model cost of 2 beside a missing one, the total is 3 + 4 = 7.
      const WeightCombinationParams& p = params_[i];
      total += (p.lattice_lm_scale() + p.rescore_lm_scale()) * lattice_cost;
    }
  }
  return any ? IndexedCost{-2, total} : IndexedCost{-1, lattice_cost};
}

IndexedCost SumWeightCombiner::Invert(const RescoringWeights& weights,
                                      int label_status,
                                      float combined_cost) const {
  // b collects what remains of the combined cost once the models' own shares are removed, and d
  // the total factor on the lattice cost. For the total 7 of two models with scales 0.5, costs 2
  // and missing, b = 6 and d = 1.5, which gives back 4.
  float b = combined_cost;
  float d = 0;
  bool any = false;
  for (int32_t i = 0; i < num_models_; ++i) {
    const WeightCombinationParams& p = params_[i];
    const float w = i < static_cast<int32_t>(weights.size()) ? weights[i]
                                                             : kNoWeight;
    if (w == kNoWeight) {
      d += p.rescore_lm_scale() + p.lattice_lm_scale();
    } else {
      const auto [s1, s2] = Scales(p, label_status);
      b -= s2 * w;
      d += s1;
      any = true;
    }
  }
  if (!any) return {-1, combined_cost};
  if (d != 0) b /= d;
  return {-2, b};
}

// Min.

namespace {

bool AnyZeroLatticeScale(const std::vector<WeightCombinationParams>& params) {
  for (const WeightCombinationParams& p : params) {
    if (p.lattice_lm_scale() == 0) return true;
  }
  return false;
}

// First index of the smallest value (a missing value counts as large).
IndexedCost Smallest(const RescoringWeights& v) {
  // Starts from element 0, so v must not be empty. Ties keep the lower index, and if all values
  // are missing the result is kNoWeight, which CombineWeights turns into the unchanged lattice
  // cost.
  int32_t best = 0;
  for (int32_t i = 1; i < static_cast<int32_t>(v.size()); ++i) {
    if (v[i] < v[best]) best = i;
  }
  return {best, v[best]};
}

// The largest value that is not kNoWeight; the last element when all are.
IndexedCost LargestValid(const RescoringWeights& v) {
  int32_t best = 0;
  for (int32_t i = 1; i < static_cast<int32_t>(v.size()); ++i) {
    // Missing values count as large, so a plain maximum would choose them; a missing best gives
    // way to whatever comes next.
    if (v[best] == kNoWeight || (v[i] > v[best] && v[i] != kNoWeight)) {
      best = i;
    }
  }
  return {best, v[best]};
}

}  // namespace

bool MinWeightCombiner::IsInvertible() const {
  return !AnyZeroLatticeScale(params_);
}

IndexedCost MinWeightCombiner::Combine(const RescoringWeights& weights,
                                       int label_status,
                                       float lattice_cost) const {
  RescoringWeights v;
  CombineEach(weights, label_status, &v, lattice_cost);
  if (v.empty()) return {-1, lattice_cost};
  return Smallest(v);
}

// Takes the largest candidate because, with positive lattice scales, the model that won the
// minimum recovers the true lattice cost and the others recover at most that. With scales 0.5,
// costs 2 and 6 and lattice cost 4, combining gives min(3, 5) = 3; inverting 3 gives 4 and 0, so 4
// is returned.
IndexedCost MinWeightCombiner::Invert(const RescoringWeights& weights,
                                      int label_status,
                                      float combined_cost) const {
  RescoringWeights v;
  InvertEach(weights, label_status, &v, combined_cost);
  if (v.empty()) return {-1, combined_cost};
  return LargestValid(v);
}

// Max then min.

bool MaxThenMinWeightCombiner::IsInvertible() const {
  return !AnyZeroLatticeScale(params_);
}

// Reduces the per-model values in two groups, where a raising model with a value beats all
// lowering ones. For a lowering 3 and raising 5 and 4, combining returns 5 with index 1, inverting
// returns 4 with index 2.
IndexedCost MaxThenMinWeightCombiner::Pick(const RescoringWeights& values,
                                           bool combine,
                                           float given_cost) const {
  // Best of each group over the models' indices: raising models take their
  // largest value when combining, the others their smallest (mirrored when
  // inverting).
  int32_t raise_best = -1;
  int32_t lower_best = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(values.size()); ++i) {
    const float x = values[i];
    if (x == kNoWeight) continue;
    const WeightCombinationParams& p = params_[i];
    const bool raising =
        (p.has_positive_biasing() && !p.positive_biasing()) ||
        p.lm_mixing_method() == LM_MIXING_METHOD_MAX;
    int32_t& best = raising ? raise_best : lower_best;
    // True for raising models when combining and for lowering ones when inverting; the comparison
    // below is strict, so ties keep the lower index.
    const bool want_larger = raising == combine;
    if (best < 0 || (want_larger ? values[best] < x : x < values[best])) {
      best = i;
    }
  }
  // This holds even where the raising value merely reverted to the lattice cost; lowering models
  // count only if no raising model has a value.
  if (raise_best >= 0) return {raise_best, values[raise_best]};
  if (lower_best >= 0) return {lower_best, values[lower_best]};
  return {-1, given_cost};
}

IndexedCost MaxThenMinWeightCombiner::Combine(const RescoringWeights& weights,
                                              int label_status,
                                              float lattice_cost) const {
  RescoringWeights v;
  CombineEach(weights, label_status, &v, lattice_cost);
  return Pick(v, /*combine=*/true, lattice_cost);
}

IndexedCost MaxThenMinWeightCombiner::Invert(const RescoringWeights& weights,
                                             int label_status,
                                             float combined_cost) const {
  RescoringWeights v;
  InvertEach(weights, label_status, &v, combined_cost);
  return Pick(v, /*combine=*/false, combined_cost);
}

// An unknown mixing method leaves *combiner untouched. For a known one it is set before Init runs,
// so it holds an object even when the returned status is an error, and callers must go by the
// status.
speech::Status CreateWeightCombiner(
    const std::vector<std::string>& identifiers,
    const std::vector<WeightCombinationParams>& params, int mixing_method,
    std::unique_ptr<WeightCombiner>* combiner) {
  std::unique_ptr<WeightCombiner> created;
  switch (mixing_method) {
    case SUM:
      created = std::make_unique<SumWeightCombiner>(identifiers, params);
      break;
    case MIN:
      created = std::make_unique<MinWeightCombiner>(identifiers, params);
      break;
    case MAX_THEN_MIN:
      created = std::make_unique<MaxThenMinWeightCombiner>(identifiers, params);
      break;
    default:
      return speech::Status(
          INITIALIZATION_ERROR,
          absl::StrCat("Unimplemented WeightMixingMethod ",
                       WeightMixingMethod_Name(
                           static_cast<WeightMixingMethod>(mixing_method))));
  }
  *combiner = std::move(created);
  return (*combiner)->Init();
}

}  // namespace speech_decoder
