// The tables of a quantised (hybrid or integer) acoustic model and their
// loading, shared by vesko::HybridIntegerAcousticModel and
// vesko::IntegerAcousticModel. Both require "gauss_model_", "hmm_list_",
// "qparams_", "qfactors_" and "lintrans_"; the selection pair is optional.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZED_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZED_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/acoustic_model/mmap_am_base.h"
#include "speech/vesko3/acoustic_model/quantization.h"

namespace vesko {

struct QuantizedModelTables {
  std::unique_ptr<IntegerGaussModel> gauss_model;
  std::unique_ptr<IntegerGaussModel> gauss_selection_model;
  QuantizationParams qparams;
  QuantizationFactors qfactors;
  // Per feature dimension d < D: mahal_frac_bits - 2 * mean_scale_bits[d] -
  // prec_scale_bits[d], always negative (a right shift of the distance
  // terms; amounts beyond 32 bits are stored as INT32_MIN).
  std::vector<int32_t> shift_bits;
};

namespace internal {

// Parses a quantised model file into *tables and the base's members.
// Besides the chunk faults, refuses mean_bits above 8, prec_bits other than
// 16, mahal_frac_bits outside [0, 30], scale-bit lists shorter than D, a
// shift amount that is not negative, and inconsistent tables
// (CheckModelTables); each logged.
bool InitQuantizedModel(const char* data, size_t size, MMapHmmList* hmm_list,
                        std::unique_ptr<MMapLintrans<float>>* lintrans,
                        std::unique_ptr<MMapGaussSelectionMap>* selection_map,
                        QuantizedModelTables* tables);

// The quantised model shell: Score is the cost type its scorers hand out;
// CreateScorer makes a MaxScorer for MAX and a SumScorer for SUM. Each model
// instantiates it in its own source file, where its scorers are complete.
template <typename Score, typename MaxScorer, typename SumScorer>
class QuantizedAcousticModel : public MMapAMBase<float, Score> {
 public:
  bool InitFromData(const char* data, size_t size) override {
    return InitQuantizedModel(data, size, &this->hmm_list_, &this->lintrans_,
                              &this->gauss_selection_map_, &tables_);
  }
  speech::AcousticScorerInterface<float, Score>* CreateScorer(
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

template <typename Score, typename MaxScorer, typename SumScorer>
speech::AcousticScorerInterface<float, Score>*
QuantizedAcousticModel<Score, MaxScorer, SumScorer>::CreateScorer(
    ScorerType type, bool for_selection) const {
  const IntegerGaussModel* table = for_selection
                                       ? tables_.gauss_selection_model.get()
                                       : tables_.gauss_model.get();
  switch (type) {
    case MAX:
      return new MaxScorer(table, this->lintrans_.get(), tables_.shift_bits,
                           tables_.qparams.mahal_frac_bits);
    case SUM:
      return new SumScorer(table, this->lintrans_.get(), tables_.shift_bits,
                           tables_.qparams.mahal_frac_bits);
  }
  LOG(FATAL) << "Invalid scorer type: " << static_cast<int>(type);
  return nullptr;
}

}  // namespace internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZED_MODEL_H_
