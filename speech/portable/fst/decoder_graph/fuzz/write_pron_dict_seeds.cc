// Writes the dictionary texts of the shared parsing cases, one file each,
// into the directory given as the first argument: the seeds of
// pron_dict_fuzzer. With --switches as second argument each text is written
// once per switch set, behind the two switch bytes lexicon_compiler_fuzzer
// reads first.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "speech/portable/fst/decoder_graph/testing/pron_dict_cases.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), bytes.size());
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const bool switches = argc == 3 && std::string(argv[2]) == "--switches";
  if (argc != 2 && !switches) {
    std::fprintf(stderr, "usage: %s <directory> [--switches]\n", argv[0]);
    return 2;
  }
  // Plain and minimal builders, with and without disambiguation, closure
  // silence, monophones, look-ahead and a context transducer.
  const std::vector<uint16_t> switch_sets = {0x0000, 0x0001, 0x0002, 0x0003, 0x0005, 0x0008,
                                             0x0011, 0x0020, 0x0040, 0x0101, 0x0301, 0x0401,
                                             0x0901, 0x2001, 0x4001, 0x6081, 0x8101};
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const auto& c : speech::testing::PronDictTextCases()) {
    texts.push_back(c.text);
    names.push_back(c.name);
  }
  texts.push_back("two t uw\ntoo t uw\nnew|york n uw y ao k\nread r eh d\nread r iy d\n");
  names.push_back("lexicon");
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string base = std::string(argv[1]) + "/" + names[i];
    if (!switches) {
      if (!Write(base, texts[i])) return 1;
      continue;
    }
    for (const uint16_t s : switch_sets) {
      std::string bytes = {static_cast<char>(s & 0xff), static_cast<char>(s >> 8)};
      bytes += texts[i];
      if (!Write(base + "_" + std::to_string(s), bytes)) return 1;
    }
  }
  return 0;
}
