/*
 * Pins down the rounding of halves for both signs, the clamping at both ends of each integer range
 * and the fatal check on the rate.
 */
#include "speech/vesko3/frontend/sample_conversion.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace vesko {
namespace {

TEST(SampleConversionTest, RoundsHalvesAwayAndClamps) {
  EXPECT_EQ(SecondsToSamples(16000, 0.025), 400);
  EXPECT_EQ(SecondsToSamples(8000, 0.0100625), 81);   // 80.5
  EXPECT_EQ(SecondsToSamples(8000, -0.0100625), -81);
  // 48000 * 1e6 is 4.8e10, far above the int32 maximum of 2147483647.
  EXPECT_EQ(SecondsToSamples(48000, 1e6), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SecondsToSamples(48000, -1e6), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ClampToInt64(2.5), 3);
  EXPECT_EQ(ClampToInt64(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ClampToInt64(-1e30), std::numeric_limits<int64_t>::min());
}

TEST(SampleConversionDeathTest, RateMustBePositive) {
  EXPECT_DEATH(SecondsToSamples(0.0, 1.0), "sample_rate_hz > 0.0");
}

}  // namespace
}  // namespace vesko
