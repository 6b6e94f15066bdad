/*
 * Tests truncation on chosen values, then decodes all 65536 half patterns and encodes them again.
 * Results are compared as bits where float equality would be too weak.
 */
#include "speech/portable/core/half_float.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "gtest/gtest.h"

namespace {

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// Comparing bits tells -0 from 0 and lets NaNs be compared, which == on floats does not.
uint32_t ToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

TEST(HalfFloatTest, FloatToHalfTruncates) {
  struct Case {
    float x;
    uint16_t half;
  };
  // The cases sit on both sides of the range limits. 1 + 0x1.8p-11 lies three quarters of the way
  // to the next half value, so it separates truncating from rounding.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7BFF},  // Rounding would give infinity.
      {65536.0f, 0x7C00},
      {1e30f, 0x7C00},
      {-1e30f, 0xFC00},
      {1.0f + 0x1p-10f, 0x3C01},
      {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 0x1.8p-11f, 0x3C00},  // Rounding would give 0x3C01.
      {0x1p-14f, 0x0400},
      {0x1p-15f, 0x0200},
      {0x1p-24f, 0x0001},
      {0x1.fp-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {-0x1p-25f, 0x8000},
      {1e-20f, 0x0000},
      {-1e-20f, 0x8000},
      {FromBits(0x00000001), 0x0000},  // A binary32 subnormal.
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {FromBits(0x7FC00000), 0x7E00},
      {FromBits(0xFFC00000), 0xFE00},
      {FromBits(0x7F800001), 0x7C00},  // The NaN's top ten bits are zero.
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToHalf(c.x), c.half) << std::hexfloat << c.x;
  }
}

TEST(HalfFloatTest, HalfToFloatIsExactForEveryPattern) {
  // The counter is 32 bits wide because a uint16_t would wrap to 0 after 0xFFFF and the loop would
  // not end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = HalfToFloat(static_cast<uint16_t>(h));
    const uint32_t exponent = (h >> 10) & 0x1F;
    const uint32_t mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 31) {
      EXPECT_EQ(ToBits(f),
                ((h & 0x8000u) << 16) | 0x7F800000u | (mantissa << 13))
          << h;
    } else {
      // Computes the value arithmetically, independent of the bit moves under test: 0x3C00 has
      // exponent 15 and mantissa 0, so 1024 * 2^-10 gives 1.
      const float expected =
          exponent == 0 ? sign * std::ldexp(static_cast<float>(mantissa), -24)
                        : sign * std::ldexp(static_cast<float>(mantissa + 1024),
                                            static_cast<int>(exponent) - 25);
      EXPECT_EQ(ToBits(f), ToBits(expected)) << h;
    }
    // Every pattern, NaNs included, converts back to itself.
    EXPECT_EQ(FloatToHalf(f), h) << h;
  }
}

TEST(HalfFloatTest, LimitConstants) {
  EXPECT_EQ(HalfToFloat(1), kHalfMinSubnormal);
  EXPECT_EQ(HalfToFloat(1024), kHalfMinNormal);
  // 31743 is 0x7BFF, with exponent 30 and mantissa 1023: 2047 * 2^5 is 65504.
  EXPECT_EQ(HalfToFloat(31743), kHalfMax);
  EXPECT_EQ(kHalfMinSubnormal, std::ldexp(1.0f, -24));
}

}  // namespace
