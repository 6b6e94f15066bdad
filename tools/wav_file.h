// Reading and writing 16-bit PCM RIFF/WAVE files.
//
// ParseWav accepts the canonical layout and its common variants: chunks in
// any order, unknown chunks (LIST, fact, ...) skipped, odd chunk sizes
// padded to even, and WAVE_FORMAT_EXTENSIBLE with the PCM sub-format. It
// rejects, with FILE_READ_ERROR and a message saying what is wrong, anything
// truncated or inconsistent: a RIFF size beyond the end of the file, a chunk
// beyond the RIFF size, a missing or repeated "fmt " or "data" chunk, a
// format other than PCM, a bit depth other than 16, a block alignment or
// byte rate that does not match the channels and rate, and a data chunk that
// is not a whole number of sample frames.
#ifndef TOOLS_WAV_FILE_H_
#define TOOLS_WAV_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "speech/common/status.h"

namespace vesko {

struct WavAudio {
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t bits_per_sample = 0;
  // The interleaved little-endian 16-bit samples of the data chunk.
  std::string pcm;

  int64_t frames() const {
    return channels > 0 ? static_cast<int64_t>(pcm.size()) / (2 * channels) : 0;
  }
};

// Largest channel count and sample rate accepted.
inline constexpr int32_t kMaxWavChannels = 64;
inline constexpr int32_t kMaxWavSampleRate = 768000;

Res ParseWav(std::string_view bytes, WavAudio* out);
// Reads and parses the file at path.
Res ReadWavFile(const std::string& path, WavAudio* out);

// Streams the samples of a WAV file without holding the file whole. Open
// checks the layout as ReadWavFile does (with its messages), reading only the
// chunk headers and the "fmt " chunk; Read then hands out the data chunk's
// bytes in order.
class WavFileReader {
 public:
  WavFileReader() = default;
  ~WavFileReader();
  WavFileReader(const WavFileReader&) = delete;
  WavFileReader& operator=(const WavFileReader&) = delete;

  Res Open(const std::string& path);
  // The format of the open file; its pcm is empty.
  const WavAudio& format() const { return format_; }
  // Sample bytes not yet read.
  uint64_t remaining_bytes() const { return remaining_; }
  // The next min(max_bytes, remaining_bytes()) sample bytes into *out
  // (empty once all are read); FILE_READ_ERROR when the file cannot be read.
  Res Read(size_t max_bytes, std::string* out);

 private:
  static constexpr size_t kBufferBytes = 1 << 16;

  void Close();

  std::FILE* file_ = nullptr;
  std::string path_;
  WavAudio format_;
  uint64_t remaining_ = 0;
};

// A canonical 44-byte-header PCM file of the interleaved samples.
std::string MakeWav(const std::vector<int16_t>& interleaved, int32_t channels,
                    int32_t sample_rate);

}  // namespace vesko

#endif  // TOOLS_WAV_FILE_H_
