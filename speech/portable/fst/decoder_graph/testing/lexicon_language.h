// Checks the language of a lexicon transducer against the dictionary it was
// built from: the (phone sequence, word sequence, cost) triples of sequences
// of one and two entries, and random paths that must spell entries only.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_LEXICON_LANGUAGE_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_LEXICON_LANGUAGE_H_

#include <functional>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace testing {

struct LexiconEntry {
  std::vector<std::string> words;  // the output words (parts of a composed word)
  std::vector<std::string> phones;
  float cost;
};

// Where an optional "sil" phone may stand.
struct SilenceShape {
  bool between_words = false;  // at most one between two entries
  bool at_start = false;       // at most one before the first entry
  bool at_end = false;         // at most one after the last entry
};

// The word text of an output label of L (after any word map).
using WordText = std::function<std::string(nlp_fst::StdArc::Label)>;

// Compares the language of lexicon (input labels at or above
// epsilon_from read as epsilon) with the closure of entries: every sequence
// of one and two entries must give exactly the expected word sequences at
// their lowest costs, and random paths must spell entry sequences. Returns
// one line per mismatch.
std::vector<std::string> CheckLexiconLanguage(const nlp_fst::StdFst& lexicon,
                                              const nlp_fst::SymbolTable& phones,
                                              nlp_fst::StdArc::Label epsilon_from,
                                              const WordText& word_text,
                                              const std::vector<LexiconEntry>& entries,
                                              const SilenceShape& silence);

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_LEXICON_LANGUAGE_H_
