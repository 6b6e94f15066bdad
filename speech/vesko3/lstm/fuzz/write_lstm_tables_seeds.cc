// Writes the seed corpus of lstm_tables_fuzzer into the directory given as
// the only argument: fitting and unfitting tables and priors, written by the
// messages' own serializers.
#include <cstdio>
#include <string>
#include <vector>

#include "speech/lstm/mean_stddev.pb.h"

namespace {

// The layout must match what the fuzzer reads: flags, table length, table, prior text. The length
// goes low byte first in 16 bits, so a table of 300 bytes gives 0x2c, 0x01, and one of 65536 or
// more can't be expressed.
std::string Seed(int flags, const std::vector<float>& mean, const std::vector<float>& std_dev,
                 const std::string& prior) {
  lstm::MeanStdDev table;
  for (float v : mean) table.add_mean(v);
  for (float v : std_dev) table.add_std_dev(v);
  const std::string bytes = table.SerializeAsString();
  std::string seed(1, static_cast<char>(flags));
  seed.push_back(static_cast<char>(bytes.size() & 0xff));
  seed.push_back(static_cast<char>(bytes.size() >> 8));
  return seed + bytes + prior;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string priors =
      "label_prior { label: 'a' prior: 1 } label_prior { label: 'b' prior: 2 } "
      "label_prior { label: 'sil' prior: 3 }";
  // The first two fit the fuzzer's three outputs a, b and sil, with and without segments. The
  // others bring a two-entry table, a zero deviation, zero and absent priors, and a label 'c' that
  // the symbol table lacks.
  const std::vector<std::string> seeds = {
      Seed(7, {0, 1, 2}, {1, 2, 0.5f}, priors),
      Seed(3, {0, 1, 2}, {1, 2, 0.5f}, priors),
      Seed(1, {0, 1}, {1, 2}, ""),
      Seed(1, {0, 1, 2}, {1, 0, 1}, ""),
      Seed(6, {}, {}, "label_prior { label: 'a' prior: 0 } label_prior { label: 'b' }"),
      Seed(2, {}, {}, "label_prior { label: 'a' prior: 1 } label_prior { label: 'c' prior: 1 } "
                      "label_prior { label: 'sil' prior: 1 }"),
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(i);
    // Binary mode, since newline translation would alter the table bytes.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    std::fclose(f);
  }
  return 0;
}
