// The index draw of every random-sampling pass of the camera library:
// uniform indices from the minimal-standard generator (multiplier 48271,
// modulus 2^31 - 1) seeded with 900913, drawn by independent-bits rejection
// so that a pass gives the same indices on every platform and thread count.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_RANDOM_INDEX_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_RANDOM_INDEX_H_

#include <cstdint>
#include <random>

#include "camtrack/base/logging.h"

namespace video {
namespace stabilization {

class RandomIndexDraw {
 public:
  static constexpr uint32_t kSeed = 900913;

  RandomIndexDraw() : engine_(kSeed) {}

  // Starts a new sampling pass.
  void Reseed() { engine_.seed(kSeed); }

  // An index uniform in [0, n), 1 <= n <= 2^30 (one generator output must
  // hold the bits of n - 1). For n = 1 the generator does not advance. Written out rather than left to a library distribution, whose
  // draws differ between standard libraries.
  int Draw(int n) {
    CHECK(n >= 1 && n <= (1 << 30)) << "n=" << n;
    if (n == 1) return 0;
    const uint32_t bound = static_cast<uint32_t>(n);
    int bits = 0;
    while ((uint32_t{1} << bits) < bound) ++bits;  // bits of n - 1
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    constexpr uint32_t kRange = 2147483646;  // outputs 1 .. 2^31 - 2
    const uint32_t limit = (kRange >> bits) << bits;
    for (;;) {
      uint32_t u = static_cast<uint32_t>(engine_() - 1);
      while (u >= limit) u = static_cast<uint32_t>(engine_() - 1);
      const uint32_t candidate = u & mask;
      if (candidate < bound) return static_cast<int>(candidate);
    }
  }

 private:
  std::minstd_rand engine_;
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_RANDOM_INDEX_H_
