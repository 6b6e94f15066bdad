// Writes the seed containers and the model-file seeds into the directory
// given as the one argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "speech/portable/mirrordata/fuzz/seed_corpus.h"
#include "speech/vesko3/acoustic_model/testing/model_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  auto seeds = mirrordata::SeedContainers();
  for (const auto& seed : vesko::testing::ModelFileSeeds()) {
    seeds.emplace_back(seed.name, seed.bytes);
  }
  // The directory must already exist, since ofstream creates files but not directories; a file of
  // the same name is overwritten.
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
    // Closing flushes the buffer, so a failure that shows up only then, such as a full disk, still
    // sets the state tested next.
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
