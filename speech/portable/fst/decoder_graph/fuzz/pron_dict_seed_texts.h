// The dictionary texts both dictionary fuzzers start from: the shared parsing
// cases and one small lexicon with homophones and two pronunciations.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_FUZZ_PRON_DICT_SEED_TEXTS_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_FUZZ_PRON_DICT_SEED_TEXTS_H_

#include "fuzz/fuzz_support.h"

#include <vector>

namespace speech {
namespace testing {

// (name, dictionary text) pairs.
std::vector<fuzz::Seed> PronDictSeedTexts();

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_FUZZ_PRON_DICT_SEED_TEXTS_H_
