// The scorers of the hybrid-integer model: integer arithmetic as the
// integer scorers, float costs with the mahal_frac_bits fraction removed.
// vesko::HybridIntegerDiagPrecMaxScorer takes the best component,
// vesko::HybridIntegerDiagPrecSumScorer log-adds the components (with
// integer log-addition, which keeps the larger operand except on ties).
// A state with no evaluated component costs 1e20.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_SCORER_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_SCORER_H_

#include <vector>

#include "speech/vesko3/acoustic_model/mixture_scorer.h"

namespace vesko {
namespace internal {

struct HybridScoring : QuantizedScoringBase {
  using Score = float;
  // The current frame's log-determinant, truncated toward zero and held in
  // 8 bits.
  using LogDet = int8_t;
  static constexpr int32_t kStart = 2147483647;

  bool warned = false;

  static void PrepareCosts(int n, std::vector<float>* costs) {
    costs->resize(n, 1e20f);
  }
  float CostValue(int32_t cost) const {
    return static_cast<float>(cost >> mahal_frac_bits);
  }
  float Result(int32_t acc) const {
    return acc == kStart ? 1e20f : static_cast<float>(acc >> mahal_frac_bits);
  }
  // Values outside [-128, 127] saturate (with one warning per scorer)
  // rather than keep only their low 8 bits.
  int8_t StoreLogDet(float l);
  static int32_t CurrentLogDet(int8_t l) { return l; }
};

}  // namespace internal

class HybridIntegerScorer
    : public internal::MixtureScorer<internal::HybridScoring> {
 public:
  // lintrans must not be null; every shift amount must be negative (fatal
  // checks; models are checked at load).
  HybridIntegerScorer(ScorerType type, const IntegerGaussModel* model,
                      const MMapLintrans<float>* lintrans,
                      const std::vector<int32_t>& shift_bits,
                      int32_t mahal_frac_bits);

  void CheckModel() const;
  virtual int32_t CombineCost(int32_t acc, int32_t cost) const = 0;

 protected:
  std::vector<int32_t> shift_bits_;
  int32_t mahal_frac_bits_;
};

class HybridIntegerDiagPrecMaxScorer : public HybridIntegerScorer {
 public:
  HybridIntegerDiagPrecMaxScorer(const IntegerGaussModel* model,
                                 const MMapLintrans<float>* lintrans,
                                 const std::vector<int32_t>& shift_bits,
                                 int32_t mahal_frac_bits)
      : HybridIntegerScorer(MAX, model, lintrans, shift_bits, mahal_frac_bits) {}
  speech::AcousticScorerInterface<float, float>* Clone() const override {
    return new HybridIntegerDiagPrecMaxScorer(model_, lintrans_, shift_bits_,
                                              mahal_frac_bits_);
  }
  int32_t CombineCost(int32_t acc, int32_t cost) const override {
    return internal::QuantizedScoringBase::CombineMax(acc, cost);
  }
};

class HybridIntegerDiagPrecSumScorer : public HybridIntegerScorer {
 public:
  HybridIntegerDiagPrecSumScorer(const IntegerGaussModel* model,
                                 const MMapLintrans<float>* lintrans,
                                 const std::vector<int32_t>& shift_bits,
                                 int32_t mahal_frac_bits)
      : HybridIntegerScorer(SUM, model, lintrans, shift_bits, mahal_frac_bits) {}
  speech::AcousticScorerInterface<float, float>* Clone() const override {
    return new HybridIntegerDiagPrecSumScorer(model_, lintrans_, shift_bits_,
                                              mahal_frac_bits_);
  }
  int32_t CombineCost(int32_t acc, int32_t cost) const override {
    return internal::QuantizedScoringBase::CombineSum(acc, cost);
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_SCORER_H_
