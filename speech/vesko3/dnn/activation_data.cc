/*
 * Turns stored activations back into floats, multiplying each by the reciprocal of the scale. The
 * template body is visible only here, so other sources can link just the four element types
 * instantiated at the end.
 */
#include "speech/vesko3/dnn/activation_data.h"

#include <cstdint>
#include <vector>

#include "base/logging.h"

namespace vesko {

template <typename T>
void DequantizeActivations(const T* buffer, int64_t count,
                           std::vector<float>* output, float scale) {
  CHECK_NOTNULL(buffer);
  CHECK_NOTNULL(output);
  output->resize(count);
  CHECK_GT(scale, 0.0f);
  // One division serves the whole loop: a scale of 0.5 gives 2, so int8 -128 becomes -256. The
  // scale check must come first, since zero would give infinity.
  const float inverse = 1.0f / scale;
  for (int64_t i = 0; i < count; ++i) {
    (*output)[i] = static_cast<float>(buffer[i]) * inverse;
  }
}

template void DequantizeActivations<float>(const float*, int64_t,
                                           std::vector<float>*, float);
template void DequantizeActivations<int32_t>(const int32_t*, int64_t,
                                             std::vector<float>*, float);
template void DequantizeActivations<int8_t>(const int8_t*, int64_t,
                                            std::vector<float>*, float);
template void DequantizeActivations<uint8_t>(const uint8_t*, int64_t,
                                             std::vector<float>*, float);

}  // namespace vesko
