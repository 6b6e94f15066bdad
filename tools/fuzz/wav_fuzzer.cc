// Feeds arbitrary bytes to the tools' WAV readers: the whole-file parser and
// the streaming reader over a file, which must agree on the format and the
// samples of whatever they accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tools/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::WavAudio whole;
  const bool parsed = !vesko::ParseWav(
      std::string_view(reinterpret_cast<const char*>(data), size), &whole).IsError();
  if (parsed) {
    fuzz::Require(whole.channels > 0 && whole.channels <= vesko::kMaxWavChannels);
    fuzz::Require(whole.sample_rate > 0 && whole.sample_rate <= vesko::kMaxWavSampleRate);
    fuzz::Require(whole.pcm.size() <= size);
  }
  const std::string path = fuzz::WriteInput("input.wav", data, size);
  vesko::WavFileReader reader;
  if (reader.Open(path).IsError()) {
    fuzz::Require(!parsed);
    return 0;
  }
  fuzz::Require(parsed && reader.format().channels == whole.channels &&
                reader.format().sample_rate == whole.sample_rate &&
                reader.remaining_bytes() == whole.pcm.size());
  std::string samples;
  for (std::string chunk; reader.remaining_bytes() > 0;) {
    fuzz::Require(!reader.Read(777, &chunk).IsError() && !chunk.empty());
    samples += chunk;
  }
  fuzz::Require(samples == whole.pcm);
  return 0;
}
