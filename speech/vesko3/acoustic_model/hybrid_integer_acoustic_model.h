// vesko::HybridIntegerAcousticModel: a quantised model (8-bit means, 16-bit
// precisions, 32-bit weights and constants) that scores in fixed point and
// hands out float costs with the fraction removed, so that it can take the
// float model's place.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/vesko3/acoustic_model/quantized_model.h"

namespace vesko {

class HybridIntegerAcousticModel : public MMapAMBase<float, float> {
 public:
  HybridIntegerAcousticModel() = default;
  ~HybridIntegerAcousticModel() override = default;

  bool InitFromData(const char* data, size_t size) override;
  // MAX makes a HybridIntegerDiagPrecMaxScorer, SUM a HybridIntegerDiagPrecSumScorer.
  speech::AcousticScorerInterface<float, float>* CreateScorer(
      ScorerType type, bool for_selection) const override;

  const IntegerGaussModel& gauss_model() const { return *tables_.gauss_model; }
  const IntegerGaussModel* gauss_selection_model() const {
    return tables_.gauss_selection_model.get();
  }
  const QuantizationParams& quantization_params() const {
    return tables_.qparams;
  }
  const QuantizationFactors& quantization_factors() const {
    return tables_.qfactors;
  }
  const std::vector<int32_t>& shift_bits() const { return tables_.shift_bits; }

 protected:
  int32_t NumModelStates() const override {
    return tables_.gauss_model->num_states();
  }
  const int32_t* ModelMixsizes() const override {
    return tables_.gauss_model->mixsizes();
  }

 private:
  QuantizedModelTables tables_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_HYBRID_INTEGER_ACOUSTIC_MODEL_H_
