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

}  // namespace internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZED_MODEL_H_
