// The seeds of pron_dict_fuzzer: the dictionary texts as they are.
#include "fuzz/fuzz_support.h"
#include "speech/portable/fst/decoder_graph/fuzz/pron_dict_seed_texts.h"

std::vector<fuzz::Seed> fuzz::Seeds() { return speech::testing::PronDictSeedTexts(); }
