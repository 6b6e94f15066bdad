/*
 * Reads the two nested containers of a quantised model: four scalars into QuantizationParams,
 * three arrays into QuantizationFactors. Each Init opens the container, checks that all the chunks
 * it needs are present and only then reads them, returning false at the first failure. Values are
 * stored as read; InitQuantizedModel applies the limits on them.
 */
#include "speech/vesko3/acoustic_model/quantization.h"

#include "speech/portable/mirrordata/arrays.h"

namespace vesko {

bool QuantizationParams::Init(const char* data, int32_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "qparams_",
                        {"mean_bits", "prec_bits", "mahal_bits", "mahal_frac_bits"})) {
    return false;
  }
  const struct {
    const char* name;
    int32_t* field;
  } scalars[] = {
      {"mean_bits", &mean_bits},
      {"prec_bits", &prec_bits},
      {"mahal_bits", &mahal_bits},
      {"mahal_frac_bits", &mahal_frac_bits},
  };
  for (const auto& scalar : scalars) {
    const int32_t* value = nullptr;
    // A failed read leaves the fields before it already overwritten, so on false the object must
    // not be used.
    if (!DataMapReadScalar32(map, scalar.name, &value)) return false;
    *scalar.field = *value;
  }
  return true;
}

bool QuantizationFactors::Init(const char* data, int32_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "qfactors_", {"mean_scale_bits", "mean_offset", "prec_scale_bits"})) {
    return false;
  }
  mirrordata::Array<int32_t> mean_scale;
  mirrordata::Array<uint32_t> offset;
  mirrordata::Array<int32_t> prec_scale;
  if (!DataMapReadArray(map, "mean_scale_bits", &mean_scale) ||
      !DataMapReadArray(map, "mean_offset", &offset) ||
      !DataMapReadArray(map, "prec_scale_bits", &prec_scale)) {
    return false;
  }
  // The members are assigned only after all three reads have succeeded, so a failure leaves them
  // as they were.
  mean_scale_bits = mean_scale.ToVector();
  mean_offset = offset.ToVector();
  prec_scale_bits = prec_scale.ToVector();
  return true;
}

}  // namespace vesko
