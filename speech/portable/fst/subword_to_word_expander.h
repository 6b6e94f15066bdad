// speech::SubWordToWordExpander: the expander of the static sub-word to word
// FST (see subword_to_word_fst.h). A state is a prefix, the units read so far
// of the word under construction; the start state is the empty prefix and the
// end state (present with a sequence-end unit) follows the sequence end.
//
// From a prefix p the expander adds, for every unit key k of the sub-word
// table in the table's order (key 0 skipped):
//   - k the separator: arcs (k, w, One, start) for each word key w of p;
//   - k the sequence end: arcs (k, w, One, end) for each word key w of p;
//   - any other unit u: one arc (k, 0, One, state of p extended by u), when
//     the extension is allowed.
// Neither boundary arc leaves the start state. The word keys of p come from
// adding p's words to the word table, so expanding a state may add words to
// that table.
//
// Without a prefix dictionary a prefix is the concatenation of the unit
// texts, at most max_word_length bytes long, and its one word is the prefix
// itself. With one, units are joined by single spaces; a unit of the unit
// table (a phoneme) must be a dictionary continuation of the prefix, a unit
// outside it (a grapheme) may always follow, the two kinds do not mix within
// a word, and a word has fewer than max_word_length units after its first.
// A phoneme prefix spells the dictionary's words for it; a grapheme prefix
// spells itself without its spaces.
//
// Prefix ids are handed out from 0 in order of first insertion and never
// change. Not thread-safe (see subword_to_word_fst.h).
#ifndef SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_EXPANDER_H_
#define SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_EXPANDER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/prefix_dictionary.h"

namespace speech {

class SubWordToWordExpander {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;
  using State = nlp_fst::SimpleVectorCacheState<Arc>;

  // subwords is copied (sharing its symbol data), so it must not be a
  // read-only table; words must not be null and is written to. The
  // separator must be in subwords; an empty sequence_end means there is
  // none. units must be given exactly when dictionary is.
  SubWordToWordExpander(const nlp_fst::SymbolTable& subwords,
                        std::shared_ptr<nlp_fst::SymbolTable> words,
                        const std::string& word_separator, const std::string& sequence_end,
                        int32_t max_word_length,
                        std::shared_ptr<const plexicon::PrefixDictionary> dictionary,
                        std::shared_ptr<const nlp_fst::SymbolTable> units);

  StateId Start() const { return start_; }
  // kNoStateId without a sequence end.
  StateId End() const { return end_; }
  StateId NumStates() const { return prefixes_.Size(); }
  const nlp_fst::SymbolTable* InputSymbols() const { return subwords_.get(); }
  const nlp_fst::SymbolTable* OutputSymbols() const { return nullptr; }

  void Expand(StateId s, State* state);

  // The prefix of state s.
  const std::string& Prefix(StateId s) const { return prefixes_.FindEntry(s); }

  // p extended by unit u, or "" when u may not extend p.
  std::string ExtendPrefix(const std::string& p, const std::string& u,
                           const std::set<std::string>& allowed) const;
  // The words a non-empty prefix spells, in ascending byte order.
  std::set<std::string> WordsForPrefix(const std::string& p) const;
  // The text after the last space of p, or p itself.
  static std::string LastUnit(const std::string& p);

 private:
  using PrefixTable = nlp_fst::CompactHashBiTable<StateId, std::string, std::hash<std::string>>;

  bool IsUnit(const std::string& text) const;
  StateId FindState(const std::string& prefix) { return prefixes_.FindId(prefix); }

  std::unique_ptr<nlp_fst::SymbolTable> subwords_;
  std::vector<std::pair<Label, std::string>> keys_;  // subwords_ in its order, key 0 left out
  std::shared_ptr<nlp_fst::SymbolTable> words_;
  Label separator_;
  Label sequence_end_ = nlp_fst::kNoLabel;
  int32_t max_word_length_;
  std::shared_ptr<const plexicon::PrefixDictionary> dictionary_;
  std::shared_ptr<const nlp_fst::SymbolTable> units_;
  PrefixTable prefixes_;
  StateId start_;
  StateId end_ = nlp_fst::kNoStateId;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_SUBWORD_TO_WORD_EXPANDER_H_
