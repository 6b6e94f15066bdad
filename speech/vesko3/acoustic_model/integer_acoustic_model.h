// vesko::IntegerAcousticModel: a quantised model (8-bit means, 16-bit
// precisions, 32-bit weights and constants) that scores in fixed point and
// hands out integer costs with mahal_frac_bits fraction bits. MAX makes an
// IntegerDiagPrecMaxScorer, SUM an IntegerDiagPrecSumScorer.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_

#include "speech/vesko3/acoustic_model/quantized_model.h"

namespace vesko {

class IntegerDiagPrecMaxScorer;
class IntegerDiagPrecSumScorer;

extern template class internal::QuantizedAcousticModel<
    int, IntegerDiagPrecMaxScorer, IntegerDiagPrecSumScorer>;

class IntegerAcousticModel
    : public internal::QuantizedAcousticModel<int, IntegerDiagPrecMaxScorer,
                                              IntegerDiagPrecSumScorer> {};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_
