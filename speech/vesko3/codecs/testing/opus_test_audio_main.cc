// Writes the phone recognizer's codec test audio into a directory: tone.pcm,
// 1 s of silence, 1 s of a 1 kHz tone and 1 s of silence as 16-bit
// little-endian PCM at 16000 samples per second, and tone.opus, the same
// audio encoded with libopus as 20 ms packets, each behind its size as a
// little-endian 16-bit number.
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  constexpr int kRate = 16000;
  std::vector<int16_t> pcm(3 * kRate, 0);
  for (int n = kRate; n < 2 * kRate; ++n) {
    pcm[n] = static_cast<int16_t>(
        std::lround(8000 * std::sin(2 * M_PI * 1000 * (n - kRate) / kRate)));
  }
  std::ofstream raw(dir + "/tone.pcm", std::ios::binary);
  for (int16_t s : pcm) {
    const uint16_t u = static_cast<uint16_t>(s);
    raw.put(static_cast<char>(u & 0xff)).put(static_cast<char>(u >> 8));
  }

  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    std::fprintf(stderr, "opus encoder: %s\n", opus_strerror(error));
    return 1;
  }
  std::ofstream opus(dir + "/tone.opus", std::ios::binary);
  constexpr int kFrame = kRate / 50;
  unsigned char packet[1500];
  for (size_t start = 0; start + kFrame <= pcm.size(); start += kFrame) {
    const int size =
        opus_encode(encoder, pcm.data() + start, kFrame, packet, sizeof(packet));
    if (size < 0) {
      std::fprintf(stderr, "opus encode: %s\n", opus_strerror(size));
      return 1;
    }
    opus.put(static_cast<char>(size & 0xff)).put(static_cast<char>(size >> 8));
    opus.write(reinterpret_cast<const char*>(packet), size);
  }
  opus_encoder_destroy(encoder);
  return raw && opus ? 0 : 1;
}
