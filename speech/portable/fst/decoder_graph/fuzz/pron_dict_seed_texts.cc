/*
 * Turns the shared parsing cases into named seeds, then adds the lexicon.
 */
#include "speech/portable/fst/decoder_graph/fuzz/pron_dict_seed_texts.h"

#include "speech/portable/fst/decoder_graph/testing/pron_dict_cases.h"

namespace speech {
namespace testing {

std::vector<fuzz::Seed> PronDictSeedTexts() {
  std::vector<fuzz::Seed> seeds;
  for (const auto& c : PronDictTextCases()) seeds.emplace_back(c.name, c.text);
  // The bar in new|york lets the lexicon fuzzer split a word into parts.
  seeds.emplace_back("lexicon",
                     "two t uw\ntoo t uw\nnew|york n uw y ao k\nread r eh d\nread r iy d\n");
  return seeds;
}

}  // namespace testing
}  // namespace speech
