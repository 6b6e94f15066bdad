// The scorers of the integer model: 8-bit frames against 8-bit means and
// 16-bit precisions, integer costs with mahal_frac_bits fraction bits.
// vesko::IntegerDiagPrecMaxScorer takes the best component,
// vesko::IntegerDiagPrecSumScorer log-adds the components (with integer
// log-addition, which keeps the larger operand except on ties, so SUM
// behaves like MAX). A state with no evaluated component costs 10000000.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_SCORER_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_SCORER_H_

#include <vector>

#include "speech/vesko3/acoustic_model/mixture_scorer.h"

namespace vesko {
namespace internal {

struct IntegerScoring : QuantizedScoringBase {
  using Score = int;
  // The current frame's log-determinant, rounded half away from zero.
  using LogDet = int32_t;
  static constexpr int32_t kStart = 10000000;

  static void PrepareCosts(int n, std::vector<int>* costs) {
    costs->assign(n, kStart);
  }
  static int CostValue(int32_t cost) { return cost; }
  static int Result(int32_t acc) { return acc; }
  static int32_t StoreLogDet(float l) {
    return TruncateToInt32(std::round(l));
  }
  static int32_t CurrentLogDet(int32_t l) { return l; }
};

}  // namespace internal

class IntegerScorer
    : public internal::QuantizedScorer<internal::IntegerScoring> {
 public:
  using QuantizedScorer::QuantizedScorer;
};

class IntegerDiagPrecMaxScorer
    : public internal::QuantizedCombiningScorer<IntegerScorer, MAX,
                                                IntegerDiagPrecMaxScorer> {
 public:
  using QuantizedCombiningScorer::QuantizedCombiningScorer;
};

class IntegerDiagPrecSumScorer
    : public internal::QuantizedCombiningScorer<IntegerScorer, SUM,
                                                IntegerDiagPrecSumScorer> {
 public:
  using QuantizedCombiningScorer::QuantizedCombiningScorer;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_SCORER_H_
