/*
 * Instantiates the quantised model with integer costs, where both forward-declared scorers are
 * complete types.
 */
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"

#include "speech/vesko3/acoustic_model/integer_scorer.h"

namespace vesko {

template class internal::QuantizedAcousticModel<int, IntegerDiagPrecMaxScorer,
                                                IntegerDiagPrecSumScorer>;

}  // namespace vesko
