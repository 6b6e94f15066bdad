// The diagonal-precision scorers of the float model:
// vesko::DiagPrecMaxMMapScorer<float> (the cost of a state is that of its
// best component) and vesko::DiagPrecSumMMapScorer<float> (the components'
// costs log-added). A component's cost on frame x with log-determinant L is
// 0.5 * dist + ((-L - weight) + const), the multiply-add fused, where dist
// is DiagGaussDistanceFloat; a state with no evaluated component costs 1e20.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_SCORERS_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_SCORERS_H_

#include "speech/vesko3/acoustic_model/mixture_scorer.h"

namespace vesko {

template <typename T>
class MMapGaussianScorer : public internal::MixtureScorer<internal::FloatScoring> {
 public:
  // model and lintrans (which may be null) are not owned.
  MMapGaussianScorer(ScorerType type, const FloatGaussModel* model,
                     const MMapLintrans<float>* lintrans)
      : MixtureScorer(type, model, lintrans, internal::FloatScoring()) {
    CheckModel();
  }

  // The table must hold diagonal precisions (fatal checks; models are
  // checked at load, so a loaded model always passes).
  void CheckModel() const {
    CHECK(model_->covariance_type() == COVARIANCE_DIAGONAL);
    CHECK(model_->model_status() == MODEL_PRECISION);
  }
  float ComponentDistance(const float* frame, const float* means,
                          const float* precisions) const {
    return DiagGaussDistanceFloat(frame, means, precisions, dim_);
  }
  virtual float CombineCost(float acc, float cost) const = 0;
};

template <typename T>
class DiagPrecMaxMMapScorer : public MMapGaussianScorer<T> {
 public:
  DiagPrecMaxMMapScorer(const FloatGaussModel* model,
                        const MMapLintrans<float>* lintrans)
      : MMapGaussianScorer<T>(MAX, model, lintrans) {}
  speech::AcousticScorerInterface<float, float>* Clone() const override {
    return new DiagPrecMaxMMapScorer(this->model_, this->lintrans_);
  }
  float CombineCost(float acc, float cost) const override {
    return internal::FloatScoring::CombineMax(acc, cost);
  }
};

template <typename T>
class DiagPrecSumMMapScorer : public MMapGaussianScorer<T> {
 public:
  DiagPrecSumMMapScorer(const FloatGaussModel* model,
                        const MMapLintrans<float>* lintrans)
      : MMapGaussianScorer<T>(SUM, model, lintrans) {}
  speech::AcousticScorerInterface<float, float>* Clone() const override {
    return new DiagPrecSumMMapScorer(this->model_, this->lintrans_);
  }
  float CombineCost(float acc, float cost) const override {
    return internal::FloatScoring::CombineSum(acc, cost);
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_SCORERS_H_
