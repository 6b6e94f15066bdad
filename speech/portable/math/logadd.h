// Log-addition of costs: log(exp(a) + exp(b)) for floats and for integers.
#ifndef SPEECH_PORTABLE_MATH_LOGADD_H_
#define SPEECH_PORTABLE_MATH_LOGADD_H_

#include <cstdint>

namespace speech {

// hi + log(1 + exp(lo - hi)) with hi the larger operand, in double and
// rounded to float. When lo - hi is below -23.025851 the result is hi, or
// -1e10 when hi is below -5e9. A range or domain error of exp is fatal.
float LogAdd(float a, float b);

// The integer counterpart: hi + log(k + 1) truncated toward zero, where k is
// exp(lo - hi) truncated toward zero. k is 0 unless the operands are equal,
// so the result is the larger operand except on ties, where it is
// hi + ln 2 truncated (hi + 1 for negative hi, hi for non-negative hi).
// Summing integer costs with it therefore behaves like taking their
// maximum. The difference is taken in 64 bits, so no operand overflows it.
int64_t LogAddInt(int64_t a, int64_t b);

}  // namespace speech

#endif  // SPEECH_PORTABLE_MATH_LOGADD_H_
