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
    : public internal::QuantizedScorer<internal::HybridScoring> {
 public:
  using QuantizedScorer::QuantizedScorer;
};

class HybridIntegerDiagPrecMaxScorer
    : public internal::QuantizedCombiningScorer<HybridIntegerScorer, MAX,
                                                HybridIntegerDiagPrecMaxScorer> {
 public:
  using QuantizedCombiningScorer::QuantizedCombiningScorer;
};

class HybridIntegerDiagPrecSumScorer
    : public internal::QuantizedCombiningScorer<HybridIntegerScorer, SUM,
                                                HybridIntegerDiagPrecSumScorer> {
 public:
  using QuantizedCombiningScorer::QuantizedCombiningScorer;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_SCORER_H_
