// Writes the C++ source of the music classifier's built-in tables:
//   music_weights_writer OUTPUT.cc [WEIGHTS_FILE]
// WEIGHTS_FILE holds 26,297 little-endian float32 values in table order;
// without it the tables are all zero, so every patch scores 0.5.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "audio/aurl/musdet/music_weights_file.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cc [WEIGHTS_FILE]\n", argv[0]);
    return 2;
  }
  std::string source;
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "music_weights_writer: cannot read %s\n", argv[2]);
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    auto weights = std::make_unique<audio_aurl::MusicClassifierWeights>();
    std::string error;
    if (!audio_aurl::ParseMusicWeightsFile(bytes, weights.get(), &error)) {
      std::fprintf(stderr, "music_weights_writer: %s: %s\n", argv[2],
                   error.c_str());
      return 1;
    }
    source = audio_aurl::MusicWeightsSource(weights.get(), argv[2]);
  } else {
    source = audio_aurl::MusicWeightsSource(
        nullptr, "no weights file (all-zero placeholder tables)");
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    std::fprintf(stderr, "music_weights_writer: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
