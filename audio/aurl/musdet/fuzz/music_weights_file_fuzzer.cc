// Weights files as the build's weights writer reads them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/aurl/musdet/music_weights_file.h"

// Only tables the reader accepted go on to MusicWeightsSource. A refused input is a normal outcome
// and returns 0 too; the weights are held on the heap, not the stack.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto weights = std::make_unique<audio_aurl::MusicClassifierWeights>();
  std::string error;
  if (audio_aurl::ParseMusicWeightsFile(
          std::string_view(reinterpret_cast<const char*>(data), size),
          weights.get(), &error)) {
    audio_aurl::MusicWeightsSource(weights.get(), "fuzz input");
  }
  return 0;
}
