// vesko::HybridIntegerAcousticModel: a quantised model (8-bit means, 16-bit
// precisions, 32-bit weights and constants) that scores in fixed point and
// hands out float costs with the fraction removed, so that it can take the
// float model's place.
// MAX makes a HybridIntegerDiagPrecMaxScorer, SUM a
// HybridIntegerDiagPrecSumScorer.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_

#include "speech/vesko3/acoustic_model/quantized_model.h"

namespace vesko {

class HybridIntegerDiagPrecMaxScorer;
class HybridIntegerDiagPrecSumScorer;

extern template class internal::QuantizedAcousticModel<
    float, HybridIntegerDiagPrecMaxScorer, HybridIntegerDiagPrecSumScorer>;

class HybridIntegerAcousticModel
    : public internal::QuantizedAcousticModel<float,
                                              HybridIntegerDiagPrecMaxScorer,
                                              HybridIntegerDiagPrecSumScorer> {
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_
