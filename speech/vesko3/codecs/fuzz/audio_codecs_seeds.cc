// Seeds of the audio codec fuzzer: a 440 Hz tone as 32-bit float audio and
// as Opus packets from libopus's encoder, each behind its little-endian
// size, for one and two channels, whole and cut into chunks.
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speech/vesko3/codecs/fuzz/audio_codecs_input.h"

namespace {

using namespace vesko::audio_codecs_fuzz;  // NOLINT: the input's layout

constexpr int kRate = 16000;
// 60 ms: three 20 ms Opus packets; 7.5 KB of float audio in two channels.
constexpr int kFrames = kRate * 60 / 1000;
constexpr int kPacketFrames = kRate / 50;

// The tone at a quarter of full scale; the second channel at half its level.
float Tone(int frame, int channel) {
  return (channel == 0 ? 0.25f : 0.125f) *
         static_cast<float>(std::sin(2 * M_PI * 440 * frame / kRate));
}

std::string FloatAudio(int channels) {
  std::vector<float> samples;
  for (int i = 0; i < kFrames; ++i) {
    for (int c = 0; c < channels; ++c) samples.push_back(Tone(i, c));
  }
  // Out of range and not a number: clamped and zeroed by the decoder.
  samples.push_back(1.5f);
  samples.push_back(std::nanf(""));
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::string OpusAudio(int channels) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kRate, channels, OPUS_APPLICATION_VOIP, &error);
  fuzz::Require(encoder != nullptr && error == OPUS_OK);
  std::string stream;
  std::vector<int16_t> pcm(static_cast<size_t>(kPacketFrames) * channels);
  unsigned char packet[1500];
  for (int start = 0; start + kPacketFrames <= kFrames; start += kPacketFrames) {
    for (int i = 0; i < kPacketFrames; ++i) {
      for (int c = 0; c < channels; ++c) {
        pcm[static_cast<size_t>(i) * channels + c] =
            static_cast<int16_t>(32767 * Tone(start + i, c));
      }
    }
    const int size = opus_encode(encoder, pcm.data(), kPacketFrames, packet, sizeof(packet));
    fuzz::Require(size > 0);
    stream.push_back(static_cast<char>(size & 0xff));
    stream.push_back(static_cast<char>(size >> 8));
    stream.append(reinterpret_cast<const char*>(packet), size);
    // An empty packet, which the framing skips.
    if (start == 0) stream.append(2, '\0');
  }
  opus_encoder_destroy(encoder);
  return stream;
}

std::string Input(uint8_t flags, uint8_t chunk, const std::string& audio) {
  return std::string{static_cast<char>(flags), static_cast<char>(chunk)} + audio;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  for (int channels : {1, 2}) {
    const uint8_t stereo = channels == 2 ? kStereo : 0;
    const std::string name = channels == 2 ? "stereo" : "mono";
    const std::string floats = FloatAudio(channels);
    const std::string opus = OpusAudio(channels);
    seeds.emplace_back("float_" + name, Input(stereo, 0, floats));
    // 7-byte chunks split samples and frames.
    seeds.emplace_back("float_" + name + "_chunks_tagged",
                       Input(stereo | kTagged | kReset, 7, floats));
    seeds.emplace_back("opus_" + name, Input(kOpus | stereo, 0, opus));
    // 1-byte chunks split every size prefix, 50-byte ones the packets.
    seeds.emplace_back("opus_" + name + "_bytes", Input(kOpus | stereo, 1, opus));
    seeds.emplace_back("opus_" + name + "_chunks_tagged",
                       Input(kOpus | stereo | kTagged | kReset, 50, opus));
  }
  return seeds;
}
