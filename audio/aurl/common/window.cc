/*
 * Evaluates the Hamming formula point by point into the caller's array.
 */
#include "audio/aurl/common/window.h"

#include <cmath>

#include "base/logging.h"

namespace audio_aurl {

void HammingWindow(int size, bool periodic, bool reversed, float* out) {
  CHECK_GT(size, 0);
  // Without this branch a non-periodic window of one value would divide 0 by 0.
  if (size == 1) {
    out[0] = 1.0f;
    return;
  }
  const double period = periodic ? size : size - 1;
  for (int i = 0; i < size; ++i) {
    const float w =
        static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / period));
    out[reversed ? size - 1 - i : i] = w;
  }
}

}  // namespace audio_aurl
