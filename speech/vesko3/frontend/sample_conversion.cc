/*
 * Rounds in double precision and compares with the integer limits before converting, because
 * casting a NaN or an out-of-range double to an integer is undefined behaviour.
 */
#include "speech/vesko3/frontend/sample_conversion.h"

#include <cmath>
#include <limits>

#include "base/logging.h"

namespace vesko {

int32_t SecondsToSamples(double sample_rate_hz, double seconds) {
  CHECK(sample_rate_hz > 0.0);
  const double value = std::round(seconds * sample_rate_hz);
  // Both int32 limits are exact as doubles, so strict comparisons are enough here. The int64
  // maximum is not, which is why ClampToInt64 uses >= with 2^63.
  if (value < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    LOG(ERROR) << "Clamping value " << value;
    return std::numeric_limits<int32_t>::min();
  }
  if (value > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    LOG(ERROR) << "Clamping value " << value;
    return std::numeric_limits<int32_t>::max();
  }
  // NaN fails both comparisons above and so reaches this test.
  if (std::isnan(value)) {
    LOG(ERROR) << "Clamping value " << value;
    return 0;
  }
  return static_cast<int32_t>(value);
}

int64_t ClampToInt64(double value) {
  const double rounded = std::round(value);
  // 2^63 is the first double above the int64 range.
  if (rounded < -9223372036854775808.0) {
    LOG(ERROR) << "Clamping value " << rounded;
    return std::numeric_limits<int64_t>::min();
  }
  if (rounded >= 9223372036854775808.0) {
    LOG(ERROR) << "Clamping value " << rounded;
    return std::numeric_limits<int64_t>::max();
  }
  if (std::isnan(rounded)) {
    LOG(ERROR) << "Clamping value " << rounded;
    return 0;
  }
  return static_cast<int64_t>(rounded);
}

}  // namespace vesko
