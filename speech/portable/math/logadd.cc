/*
 * Adds costs in the log domain by ordering the operands and correcting the larger one by a term
 * that depends only on their difference. Distant operands return early, before exp is called.
 */
#include "speech/portable/math/logadd.h"

#include <cerrno>
#include <cmath>

#include "base/logging.h"

namespace speech {

float LogAdd(float a, float b) {
  const float hi = a > b ? a : b;
  const float lo = a > b ? b : a;
  if (static_cast<double>(lo - hi) < -23.025851) {
    return hi < -5e9f ? -1e10f : hi;
  }
  // exp sets errno only on failure, so an older value must be cleared first.
  errno = 0;
  const float e = static_cast<float>(std::exp(static_cast<double>(lo - hi)));
  if (errno == EDOM || errno == ERANGE) {
    LOG(FATAL) << "exp error in LogAdd with " << a << " and " << b;
  }
  return static_cast<float>(static_cast<double>(hi) +
                            std::log(static_cast<double>(e) + 1.0));
}

int64_t LogAddInt(int64_t a, int64_t b) {
  const int64_t hi = a > b ? a : b;
  const int64_t lo = a > b ? b : a;
  const double diff = static_cast<double>(lo - hi);
  if (diff < -23.025851) return hi;
  errno = 0;
  const double e = std::exp(diff);
  // Truncation makes k 0 for unequal operands: -5 and -6 give e of about 0.37, k = 0 and the
  // result -5.
  const int64_t k = static_cast<int64_t>(e);
  if (errno == EDOM || errno == ERANGE) {
    LOG(FATAL) << "exp error in LogAdd with " << a << " and " << b;
  }
  return static_cast<int64_t>(static_cast<double>(hi) +
                              std::log(static_cast<double>(k) + 1.0));
}

}  // namespace speech
