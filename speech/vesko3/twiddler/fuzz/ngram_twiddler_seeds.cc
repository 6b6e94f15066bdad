// Seeds of the twiddler fuzzer: twiddler parameters in wire format.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "google/protobuf/text_format.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_params.pb.h"

// Parses each text into a vesko::Params and stores its serialized bytes under the entry's name, so
// the seeds stay readable here while the fuzzer gets wire format. The entries cover both twiddler
// sources, inline n-grams and an FST reference, each with and without a vocabulary reference.
std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  const std::pair<const char*, const char*> texts[] = {
      {"ngrams",
       "[vesko.NgramTwiddlerParams.id] { twiddler_ngrams { ngram { word: 1 "
       "score: -2 } ngram { word: 1 word: 2 score: -1 } ngram { word: 3 word: 2 "
       "word: 1 score: 0.5 } } }"},
      {"ngrams_relabelled",
       "[vesko.NgramTwiddlerParams.id] { twiddler_ngrams { ngram { word: 2 "
       "score: -1 } } vocabulary_ref: 'vocabulary' }"},
      {"fst", "[vesko.NgramTwiddlerParams.id] { twiddler_fst_ref: 'fst' }"},
      {"fst_relabelled",
       "[vesko.NgramTwiddlerParams.id] { twiddler_fst_ref: 'fst' "
       "vocabulary_ref: 'vocabulary' }"},
  };
  for (const auto& [name, text] : texts) {
    vesko::Params params;
    // A text that does not parse is skipped, so a renamed field shows up as a missing seed.
    if (!google::protobuf::TextFormat::ParseFromString(text, &params)) continue;
    seeds.emplace_back(name, params.SerializeAsString());
  }
  return seeds;
}
