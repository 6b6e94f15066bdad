// Conversions between 32-bit and 16-bit IEEE 754 floating point, for model
// weights stored in half precision.
#ifndef SPEECH_PORTABLE_CORE_HALF_FLOAT_H_
#define SPEECH_PORTABLE_CORE_HALF_FLOAT_H_

#include <cstdint>

// The binary16 pattern of x. The mantissa is truncated, not rounded (65520
// gives 0x7BFF, the largest finite value); binary32 subnormals become zero,
// values too small for a binary16 subnormal become signed zero, values too
// large become infinity, and a NaN keeps the top ten bits of its mantissa
// (so a NaN whose top ten bits are zero becomes infinity).
uint16_t FloatToHalf(float x);

// The exact binary32 value of the binary16 pattern h.
float HalfToFloat(uint16_t h);

// The smallest positive subnormal (pattern 1), the smallest positive normal
// (pattern 1024) and the largest finite value (pattern 31743) of binary16.
inline constexpr float kHalfMinSubnormal = 0x1p-24f;
inline constexpr float kHalfMinNormal = 0x1p-14f;
inline constexpr float kHalfMax = 65504.0f;

#endif  // SPEECH_PORTABLE_CORE_HALF_FLOAT_H_
