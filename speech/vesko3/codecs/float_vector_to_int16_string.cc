#include "speech/vesko3/codecs/float_vector_to_int16_string.h"

#include <cmath>
#include <cstdint>

#include "base/logging.h"

namespace vesko {
namespace {

// frexpf gives x = m * 2^e with 0.5 <= |m| < 1, so e > 15 means |x| >= 32768.
int16_t ToInt16(float x) {
  int exponent = 0;
  std::frexp(x, &exponent);
  if (exponent > 15) return x < 0 ? INT16_MIN : INT16_MAX;
  // Non-finite values have no defined result; keep the cast defined.
  if (!std::isfinite(x)) return 0;
  return static_cast<int16_t>(x);
}

}  // namespace

void FloatVectorToInt16String(const std::vector<float>& input, std::string* output) {
  CHECK(output != nullptr) << "output is null.";
  if (input.empty()) return;
  output->assign(2 * input.size(), '\0');
  for (size_t i = 0; i < input.size(); ++i) {
    const uint16_t bits = static_cast<uint16_t>(ToInt16(input[i]));
    (*output)[2 * i] = static_cast<char>(bits & 0xff);
    (*output)[2 * i + 1] = static_cast<char>(bits >> 8);
  }
}

}  // namespace vesko
