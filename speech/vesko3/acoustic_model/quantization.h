// The fixed-point description of a quantised (hybrid or integer) model:
// QuantizationParams ("qparams_") and QuantizationFactors ("qfactors_"),
// and the per-dimension shift amounts the integer distance takes.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZATION_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZATION_H_

#include <cstdint>
#include <vector>

namespace vesko {

// Four int32 scalars "mean_bits", "prec_bits", "mahal_bits" and
// "mahal_frac_bits", all required. mahal_frac_bits is the number of
// fraction bits of integer costs.
struct QuantizationParams {
  int32_t mean_bits = 0;
  int32_t prec_bits = 0;
  int32_t mahal_bits = 0;
  int32_t mahal_frac_bits = 0;

  // Reads the nested container of size bytes at data.
  bool Init(const char* data, int32_t size);
};

// Three arrays, all required: "mean_scale_bits" and "prec_scale_bits"
// (int32, one per feature dimension) and "mean_offset" (4-byte values, kept
// bit for bit; not used in scoring). Copied out of the file.
struct QuantizationFactors {
  std::vector<int32_t> mean_scale_bits;
  std::vector<uint32_t> mean_offset;
  std::vector<int32_t> prec_scale_bits;

  bool Init(const char* data, int32_t size);
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_QUANTIZATION_H_
