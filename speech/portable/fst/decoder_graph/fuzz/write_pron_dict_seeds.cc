// Writes the dictionary texts of the shared parsing cases, one file each,
// into the directory given as the one argument: the seeds of
// pron_dict_fuzzer.
#include <cstdio>
#include <fstream>
#include <string>

#include "speech/portable/fst/decoder_graph/testing/pron_dict_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  for (const auto& c : speech::testing::PronDictTextCases()) {
    const std::string path = std::string(argv[1]) + "/" + c.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(c.text.data(), c.text.size());
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
