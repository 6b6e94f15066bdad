// Duration conversions shared by the front-end streams.
#ifndef SPEECH_VESKO3_FRONTEND_SAMPLE_CONVERSION_H_
#define SPEECH_VESKO3_FRONTEND_SAMPLE_CONVERSION_H_

#include <cstdint>

namespace vesko {

// The longest frame (or window over one) a configuration may ask for:
// 262144 samples, 16.4 s at 16 kHz and 5.5 s at 48 kHz. Front-end frames
// are tens of milliseconds; a longer setting is refused at Init rather than
// filling tables of that length before any audio arrives.
inline constexpr int64_t kMaxFrameSamples = int64_t{1} << 18;

// seconds * rate rounded to the nearest integer (halves away from zero) in
// double precision, clamped to the int32 range; a clamp logs "Clamping value
// <unclamped>" at ERROR severity. The rate must be > 0 (a fatal check).
int32_t SecondsToSamples(double sample_rate_hz, double seconds);

// value rounded the same way and clamped to the int64 range, with the same
// log line on a clamp.
int64_t ClampToInt64(double value);

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SAMPLE_CONVERSION_H_
