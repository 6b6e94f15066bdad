// ApproxEqualFloat: near-equality of two floats, relative for large values
// and absolute near zero, for comparing costs that went through rounding.
#ifndef SPEECH_VESKO3_TEXT_NORM_APPROX_EQUAL_FLOAT_H_
#define SPEECH_VESKO3_TEXT_NORM_APPROX_EQUAL_FLOAT_H_

#include <algorithm>
#include <cmath>

namespace vesko {

// True when a == b; false when either is infinite or NaN; true when both
// magnitudes are at most 2^-18; otherwise true when
// |a - b| <= 2^-18 * max(1, |a|, |b|).
inline bool ApproxEqualFloat(float a, float b) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  constexpr float kEpsilon = 1.0f / (1 << 18);
  const float abs_a = std::fabs(a);
  const float abs_b = std::fabs(b);
  if (abs_a <= kEpsilon && abs_b <= kEpsilon) return true;
  return std::fabs(a - b) <= kEpsilon * std::max({1.0f, abs_a, abs_b});
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_APPROX_EQUAL_FLOAT_H_
