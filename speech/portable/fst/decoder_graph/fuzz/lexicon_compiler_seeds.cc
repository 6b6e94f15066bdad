// The seeds of lexicon_compiler_fuzzer: each dictionary text once per switch
// set, behind the two switch bytes the fuzzer reads first (plain and minimal
// builders, with and without disambiguation, closure silence, monophones,
// look-ahead and a context transducer), and the regression inputs.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/decoder_graph/fuzz/pron_dict_seed_texts.h"

std::vector<fuzz::Seed> fuzz::Seeds() {
  const uint16_t switch_sets[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x0005, 0x0008,
                                  0x0011, 0x0020, 0x0040, 0x0101, 0x0301, 0x0401,
                                  0x0901, 0x2001, 0x4001, 0x6081, 0x8101};
  std::vector<fuzz::Seed> seeds;
  for (const auto& [name, text] : speech::testing::PronDictSeedTexts()) {
    for (const uint16_t s : switch_sets) {
      std::string bytes = {static_cast<char>(s & 0xff), static_cast<char>(s >> 8)};
      bytes += text;
      seeds.emplace_back(name + "_" + std::to_string(s), bytes);
    }
  }
  // Regression: one word of many parts (split), with monophones and the word
  // label push; the push carried the parts around the closure and the
  // monophone loops, and L's states doubled with every part (13 s a unit).
  std::string parts;
  for (int i = 0; i < 12; ++i) parts += (i ? "|w" : "w") + std::to_string(i);
  seeds.emplace_back("regression_push_around_closure", std::string("\x81\x7c") + parts + " p\n");
  return seeds;
}
