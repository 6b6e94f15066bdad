/*
 * Converts between binary32 and binary16 by moving the sign, exponent and mantissa fields with
 * integer operations. The exponent biases, 127 and 15, differ by 112, which is added or subtracted
 * for normal values.
 */
#include "speech/portable/core/half_float.h"

#include <cstring>

uint16_t FloatToHalf(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  const uint32_t mantissa = (bits >> 13) & 0x3FFu;
  if (exponent == 0) return sign;
  if (exponent <= 112) {
    // Builds a subnormal by restoring the implicit bit, 1024, and shifting it down: 2^-15 has
    // exponent 112, so the shift is 1 and the result 0x0200.
    const uint32_t shift = 113 - exponent;
    // Shifting a 32-bit value by 32 or more is undefined.
    if (shift >= 32) return sign;
    return static_cast<uint16_t>(sign | ((mantissa + 1024) >> shift));
  }
  if (exponent <= 142) {
    return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | mantissa);
  }
  if (exponent == 255) return static_cast<uint16_t>(sign | 0x7C00u | mantissa);
  return static_cast<uint16_t>(sign | 0x7C00u);
}

float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // A subnormal: shift the mantissa up to the implicit bit, lowering the
    // exponent once per shift.
    exponent = 113;
    // Pattern 1 takes ten shifts, giving exponent 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float result;
  std::memcpy(&result, &bits, sizeof(result));
  return result;
}
