/*
 * Narrows a frame's log-determinant to the 8 bits the hybrid scorer stores, saturating at the ends
 * of the range.
 */
#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_scorer.h"

namespace vesko {
namespace internal {

int8_t HybridScoring::StoreLogDet(float l) {
  const int32_t truncated = TruncateToInt32(l);
  const int32_t saturated = std::clamp(truncated, -128, 127);
  // A truncated value of 200 is stored as 127. Once warned is set, further saturations are not
  // logged.
  if (saturated != truncated && !warned) {
    warned = true;
    LOG(WARNING) << "Log-determinant " << l
                 << " lies outside the 8-bit range of the current frame; "
                    "stored as "
                 << saturated << ".";
  }
  return static_cast<int8_t>(saturated);
}

}  // namespace internal

}  // namespace vesko
