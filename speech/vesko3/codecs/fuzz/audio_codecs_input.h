// The layout of an input of the audio codec fuzzer, shared with its seed
// writer: two bytes of settings, then the encoded audio.
//   byte 0  bit 0: Opus (set) or 32-bit float audio; bit 1: two channels
//           (set) or one; bit 2: an audio reset between the first chunk and
//           the rest; bit 3: the chunks are tagged, one tag per channel.
//   byte 1  the size of every chunk the audio is cut into (larger when
//           that would make more than kMaxChunks chunks); 0: one chunk.
#ifndef SPEECH_VESKO3_CODECS_FUZZ_AUDIO_CODECS_INPUT_H_
#define SPEECH_VESKO3_CODECS_FUZZ_AUDIO_CODECS_INPUT_H_

#include <cstddef>
#include <cstdint>

namespace vesko {
namespace audio_codecs_fuzz {

constexpr int kSettingsSize = 2;
constexpr uint8_t kOpus = 1;
constexpr uint8_t kStereo = 2;
constexpr uint8_t kReset = 4;
constexpr uint8_t kTagged = 8;
constexpr size_t kMaxChunks = 256;

}  // namespace audio_codecs_fuzz
}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_FUZZ_AUDIO_CODECS_INPUT_H_
