/*
 * Loads a quantised model file in one pass: the Gaussian table, the chunks shared with other model
 * types, then the fixed-point parameters, which are checked against the tables before the
 * per-dimension shifts are derived from them. Every step returns false on failure, and outputs
 * filled by earlier steps stay filled, so the caller must then treat the model as unusable.
 */
#include "speech/vesko3/acoustic_model/quantized_model.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace vesko {
namespace internal {

bool InitQuantizedModel(const char* data, size_t size, MMapHmmList* hmm_list,
                        std::unique_ptr<MMapLintrans<float>>* lintrans,
                        std::unique_ptr<MMapGaussSelectionMap>* selection_map,
                        QuantizedModelTables* tables) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "a quantised acoustic model",
                        {"gauss_model_", "hmm_list_", "lintrans_", "qparams_", "qfactors_"})) {
    return false;
  }
  auto table = std::make_unique<IntegerGaussModel>();
  if (!DataMapReadChunk(map, "gauss_model_", table.get())) return false;
  tables->gauss_model = std::move(table);
  const ModelChunkRules rules = {/*hmm_list_required=*/true,
                                 /*lintrans_required=*/true,
                                 /*quantized_reports=*/true};
  if (!ReadModelChunks(map, rules, hmm_list, lintrans,
                       &tables->gauss_selection_model, selection_map)) {
    return false;
  }
  if (!DataMapReadChunk(map, "qparams_", &tables->qparams) ||
      !DataMapReadChunk(map, "qfactors_", &tables->qfactors)) {
    return false;
  }
  const QuantizationParams& q = tables->qparams;
  if (q.mean_bits > 8) {
    LOG(ERROR) << "Mean size must be <= " << 8 << "-bits.  "
               << "Found " << q.mean_bits << " in integer acoustic model.";
    return false;
  }
  if (q.prec_bits != 16) {
    LOG(ERROR) << "Precision size must be " << 16 << "-bits.  "
               << "Found " << q.prec_bits << " in integer acoustic model.";
    return false;
  }
  // The selection table and map are optional, so their pointers may be null here; the Gaussian
  // table was set above.
  if (!CheckModelTables(*tables->gauss_model,
                        tables->gauss_selection_model.get(),
                        selection_map->get(), lintrans->get())) {
    return false;
  }
  if (q.mahal_frac_bits < 0 || q.mahal_frac_bits > 30) {
    LOG(WARNING) << "mahal_frac_bits of " << q.mahal_frac_bits
                 << " is outside [0, 30].";
    return false;
  }
  const int32_t dim = tables->gauss_model->vecdim();
  const QuantizationFactors& f = tables->qfactors;
  // Longer lists are accepted and their surplus entries ignored; shorter ones would make the loop
  // below read past their end.
  if (static_cast<int64_t>(f.mean_scale_bits.size()) < dim ||
      static_cast<int64_t>(f.prec_scale_bits.size()) < dim) {
    LOG(WARNING) << "mean_scale_bits of " << f.mean_scale_bits.size()
                 << " and prec_scale_bits of " << f.prec_scale_bits.size()
                 << " entries for dimension " << dim << ".";
    return false;
  }
  tables->shift_bits.assign(dim, 0);
  for (int32_t d = 0; d < dim; ++d) {
    // With mahal_frac_bits 10, mean_scale_bits 4 and prec_scale_bits 5 the shift is 10 - 8 - 5 =
    // -3, a right shift by 3. The sum is taken in 64 bits because doubling a file value can
    // overflow 32.
    const int64_t shift = int64_t{q.mahal_frac_bits} -
                          2 * int64_t{f.mean_scale_bits[d]} -
                          f.prec_scale_bits[d];
    if (shift >= 0) {
      LOG(WARNING) << "Shift amount of dimension " << d << " is " << shift
                   << "; quantised models need negative amounts.";
      return false;
    }
    // The shift is negative here, so only the lower end can leave the int32 range and need
    // clamping.
    tables->shift_bits[d] = static_cast<int32_t>(
        std::max<int64_t>(shift, std::numeric_limits<int32_t>::min()));
  }
  return true;
}

}  // namespace internal
}  // namespace vesko
