// Test helper: 16-bit samples as little-endian PCM bytes.
#ifndef SPEECH_VESKO3_CODECS_PCM_TEST_UTIL_H_
#define SPEECH_VESKO3_CODECS_PCM_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vesko {

inline std::string Pcm(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (int16_t s : samples) {
    const uint16_t u = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_PCM_TEST_UTIL_H_
