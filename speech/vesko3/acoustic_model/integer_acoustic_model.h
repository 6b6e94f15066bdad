// vesko::IntegerAcousticModel: a quantised model (8-bit means, 16-bit
// precisions, 32-bit weights and constants) that scores in fixed point and
// hands out integer costs with mahal_frac_bits fraction bits.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/vesko3/acoustic_model/quantized_model.h"

namespace vesko {

class IntegerAcousticModel : public MMapAMBase<float, int> {
 public:
  IntegerAcousticModel() = default;
  ~IntegerAcousticModel() override = default;

  bool InitFromData(const char* data, size_t size) override;
  // MAX makes a IntegerDiagPrecMaxScorer, SUM a IntegerDiagPrecSumScorer.
  speech::AcousticScorerInterface<float, int>* CreateScorer(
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

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_INTEGER_ACOUSTIC_MODEL_H_
