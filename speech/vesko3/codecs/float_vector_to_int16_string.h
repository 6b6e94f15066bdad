// Converts float samples on the 16-bit scale into little-endian signed
// 16-bit PCM bytes.
#ifndef SPEECH_VESKO3_CODECS_FLOAT_VECTOR_TO_INT16_STRING_H_
#define SPEECH_VESKO3_CODECS_FLOAT_VECTOR_TO_INT16_STRING_H_

#include <string>
#include <vector>

namespace vesko {

// Writes two bytes per sample, low byte first, into *output (resized to
// twice the number of samples; untouched for an empty input). No scaling:
// a sample of magnitude 32768 or more is clamped to -32768 or 32767, any
// other is truncated toward zero. Non-finite samples give an unspecified
// value. A null output is a fatal check failure.
void FloatVectorToInt16String(const std::vector<float>& input, std::string* output);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_FLOAT_VECTOR_TO_INT16_STRING_H_
