// Writes the phone recognizer's codec test audio into a directory: tone.pcm,
// 1 s of silence, 1 s of a 1 kHz tone and 1 s of silence as 16-bit
// little-endian PCM at 16000 samples per second, and tone.opus, the same
// audio encoded with libopus as 20 ms packets, each behind its size as a
// little-endian 16-bit number. Given a WAV file too (16-bit mono at 16000
// samples per second), it writes its samples to words.pcm and their Opus
// packets, framed the same way, to words.opus.
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/wav_file.h"

namespace {

constexpr int kRate = 16000;

bool WritePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  std::ofstream raw(path, std::ios::binary);
  for (int16_t s : pcm) {
    const uint16_t u = static_cast<uint16_t>(s);
    raw.put(static_cast<char>(u & 0xff)).put(static_cast<char>(u >> 8));
  }
  return static_cast<bool>(raw);
}

// Encodes pcm as 20 ms packets (the last one padded with silence) into path.
bool WriteOpus(const std::string& path, std::vector<int16_t> pcm) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    std::fprintf(stderr, "opus encoder: %s\n", opus_strerror(error));
    return false;
  }
  constexpr size_t kFrame = kRate / 50;
  pcm.resize((pcm.size() + kFrame - 1) / kFrame * kFrame, 0);
  std::ofstream opus(path, std::ios::binary);
  unsigned char packet[1500];
  bool ok = true;
  for (size_t start = 0; start + kFrame <= pcm.size(); start += kFrame) {
    const int size = opus_encode(encoder, pcm.data() + start, kFrame, packet, sizeof(packet));
    if (size < 0) {
      std::fprintf(stderr, "opus encode: %s\n", opus_strerror(size));
      ok = false;
      break;
    }
    opus.put(static_cast<char>(size & 0xff)).put(static_cast<char>(size >> 8));
    opus.write(reinterpret_cast<const char*>(packet), size);
  }
  opus_encoder_destroy(encoder);
  return ok && static_cast<bool>(opus);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [WAV]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<int16_t> pcm(3 * kRate, 0);
  for (int n = kRate; n < 2 * kRate; ++n) {
    pcm[n] = static_cast<int16_t>(
        std::lround(8000 * std::sin(2 * M_PI * 1000 * (n - kRate) / kRate)));
  }
  if (!WritePcm(dir + "/tone.pcm", pcm) || !WriteOpus(dir + "/tone.opus", pcm)) return 1;
  if (argc == 2) return 0;

  vesko::WavAudio wav;
  const vesko::Res read = vesko::ReadWavFile(argv[2], &wav);
  if (!read.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], read.ToString().c_str());
    return 1;
  }
  if (wav.channels != 1 || wav.sample_rate != kRate || wav.bits_per_sample != 16) {
    std::fprintf(stderr, "%s: not 16-bit mono audio at %d samples per second\n", argv[2], kRate);
    return 1;
  }
  std::vector<int16_t> words(wav.pcm.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto lo = static_cast<uint8_t>(wav.pcm[2 * i]);
    const auto hi = static_cast<uint8_t>(wav.pcm[2 * i + 1]);
    words[i] = static_cast<int16_t>(lo | (hi << 8));
  }
  return WritePcm(dir + "/words.pcm", words) && WriteOpus(dir + "/words.opus", words) ? 0 : 1;
}
