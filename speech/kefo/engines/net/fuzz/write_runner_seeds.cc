// Writes the runner fuzzer's seed networks of the build it is compiled for
// into the directory given as the one argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "speech/kefo/engines/net/fuzz/runner_seed_corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : kefo::testing::RunnerSeedNetworks()) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
