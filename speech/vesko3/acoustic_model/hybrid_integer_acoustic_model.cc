/*
 * Instantiates the quantised model with float costs, where both forward-declared scorers are
 * complete types.
 */
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"

#include "speech/vesko3/acoustic_model/hybrid_integer_scorer.h"

namespace vesko {

template class internal::QuantizedAcousticModel<
    float, HybridIntegerDiagPrecMaxScorer, HybridIntegerDiagPrecSumScorer>;

}  // namespace vesko
