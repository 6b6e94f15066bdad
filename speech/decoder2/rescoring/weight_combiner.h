// speech_decoder::WeightCombiner: merges the per-model costs a rescoring LM
// gives for a word with the word's first-pass (lattice) cost into the one
// cost that replaces it, and computes the lattice cost back from a combined
// cost. Each model has its own WeightCombinationParams; the subclass decides
// how the per-model results are merged. Immutable after Init; every
// operation is const and thread-safe.
//
// Combine and Invert return (index, cost): the index of the model that
// decided the cost, -1 when no model applied (the given cost unchanged) or
// -2 when all models contributed.
#ifndef SPEECH_DECODER2_RESCORING_WEIGHT_COMBINER_H_
#define SPEECH_DECODER2_RESCORING_WEIGHT_COMBINER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/decoder2/rescoring/rescoring_lm_params.pb.h"

namespace speech_decoder {

using IndexedCost = std::pair<int32_t, float>;

class WeightCombiner {
 public:
  WeightCombiner(std::vector<std::string> identifiers,
                 std::vector<WeightCombinationParams> params);
  virtual ~WeightCombiner() = default;

  // Whether Invert gives back the lattice cost exactly.
  virtual bool IsInvertible() const = 0;
  // One combined cost per model (kNoWeight where the model gave none).
  virtual void CombineEach(const RescoringWeights& weights, int label_status,
                           RescoringWeights* out, float lattice_cost) const;
  // Per model, the lattice cost that would have given combined_cost.
  virtual void InvertEach(const RescoringWeights& weights, int label_status,
                          RescoringWeights* out, float combined_cost) const;
  virtual IndexedCost Combine(const RescoringWeights& weights,
                              int label_status, float lattice_cost) const = 0;
  virtual IndexedCost Invert(const RescoringWeights& weights, int label_status,
                             float combined_cost) const = 0;

  speech::Status Init();

  // Combine, except that a vector of the wrong length, a result equal to the
  // lattice cost (approximately) or a result without value give
  // (-1, lattice_cost).
  IndexedCost CombineWeights(const RescoringWeights& weights, int label_status,
                             float lattice_cost) const;
  float CombinedWeight(const RescoringWeights& weights, int label_status,
                       float lattice_cost) const {
    return CombineWeights(weights, label_status, lattice_cost).second;
  }

  int32_t num_models() const { return num_models_; }
  const std::vector<std::string>& identifiers() const { return identifiers_; }
  const std::vector<WeightCombinationParams>& params() const { return params_; }

 protected:
  // True when the lattice cost wins over combined cost c for model i.
  bool Reverts(const WeightCombinationParams& p, float c, float l) const;
  // The (lattice, rescore) scales of p for a word of label_status.
  static std::pair<float, float> Scales(const WeightCombinationParams& p,
                                        int label_status);

  std::vector<std::string> identifiers_;
  std::vector<WeightCombinationParams> params_;
  int32_t num_models_;
  bool invertible_ = false;
};

// Sums the models' combined costs; a model without value adds
// (lattice_lm_scale + rescore_lm_scale) * lattice cost.
class SumWeightCombiner : public WeightCombiner {
 public:
  using WeightCombiner::WeightCombiner;
  bool IsInvertible() const override;
  IndexedCost Combine(const RescoringWeights& weights, int label_status,
                      float lattice_cost) const override;
  IndexedCost Invert(const RescoringWeights& weights, int label_status,
                     float combined_cost) const override;
};

// The smallest combined cost.
class MinWeightCombiner : public WeightCombiner {
 public:
  using WeightCombiner::WeightCombiner;
  bool IsInvertible() const override;
  IndexedCost Combine(const RescoringWeights& weights, int label_status,
                      float lattice_cost) const override;
  IndexedCost Invert(const RescoringWeights& weights, int label_status,
                     float combined_cost) const override;
};

// The largest cost among models that may only raise costs, else the
// smallest among the others.
class MaxThenMinWeightCombiner : public WeightCombiner {
 public:
  using WeightCombiner::WeightCombiner;
  bool IsInvertible() const override;
  IndexedCost Combine(const RescoringWeights& weights, int label_status,
                      float lattice_cost) const override;
  IndexedCost Invert(const RescoringWeights& weights, int label_status,
                     float combined_cost) const override;

 private:
  IndexedCost Pick(const RescoringWeights& values, bool combine,
                   float given_cost) const;
};

// Creates the combiner for mixing_method (a WeightMixingMethod value) and
// returns its Init status; *combiner is replaced only when the method is
// known.
speech::Status CreateWeightCombiner(
    const std::vector<std::string>& identifiers,
    const std::vector<WeightCombinationParams>& params, int mixing_method,
    std::unique_ptr<WeightCombiner>* combiner);

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_WEIGHT_COMBINER_H_
