// Writes the seed corpus of detailed_lattice_fst_fuzzer into the directory
// given as the one argument: the sample detailed lattices, with and without
// symbol tables, and an empty one, written by the FST's own writer.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/testing/detailed_lattices.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  using speech::testing::SampleDetailedLattice;
  using speech::testing::WrittenLattice;
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"lattice_symbols.fst", WrittenLattice(*SampleDetailedLattice(true))},
      {"lattice.fst", WrittenLattice(*SampleDetailedLattice(false))},
      {"empty.fst", WrittenLattice(speech::DetailedLatticeFst())},
  };
  for (const auto& [name, bytes] : seeds) {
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
