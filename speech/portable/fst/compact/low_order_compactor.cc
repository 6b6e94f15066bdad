/*
 * Turns float costs into 16-bit counts of 1/256 and back for the compactor, which deals with
 * Weight::Zero itself before calling in, and logs the refusals of the compactor and its store.
 */
#include "speech/portable/fst/compact/low_order_compactor.h"

#include <cmath>

namespace nlp_fst {
namespace low_order_internal {

namespace {
constexpr float kSteps = 256.0f;
constexpr int32_t kMinQuantized = std::numeric_limits<int16_t>::min();
// One below the Zero marker, so a saturated finite cost cannot read back as Zero.
constexpr int32_t kMaxQuantized = kQuantizedZero - 1;
}  // namespace

int16_t QuantizeWeight(float cost) {
  if (std::isnan(cost)) {
    LOG(WARNING) << "Problematic weight " << cost;
    return kQuantizedZero;
  }
  const double scaled = std::round(static_cast<double>(cost) * kSteps);
  // Tested before the cast, because converting an out-of-range double to int16_t is undefined.
  if (scaled < kMinQuantized || scaled > kMaxQuantized) {
    LOG(WARNING) << "Problematic weight " << cost;
    return static_cast<int16_t>(scaled < kMinQuantized ? kMinQuantized : kMaxQuantized);
  }
  return static_cast<int16_t>(scaled);
}

float DequantizeWeight(int16_t quantized) { return quantized / kSteps; }

void LogIncompatibleArc(const char* what, int64_t value, int64_t from, int64_t to) {
  LOG(ERROR) << "Incompatible " << what << " " << value << " on arc from state "
             << from << " to state " << to;
}

void LogCorruptStore(const std::string& source, const std::string& what) {
  LOG(ERROR) << "LowOrderStore::Read: " << what << ": " << source;
}

}  // namespace low_order_internal
}  // namespace nlp_fst
