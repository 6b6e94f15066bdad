/*
 * Expands one state at a time: Expand takes the state's prefix, asks ExtendPrefix which units may
 * follow it and WordsForPrefix what it spells, and turns the answers into arcs. Target states get
 * their ids from the prefix table as arcs are made, so the FST grows only where it is visited. The
 * constructor enters the start prefix and then the end prefix before any expansion, which gives
 * them ids 0 and 1.
 */
#include "speech/portable/fst/subword_to_word_expander.h"

#include <algorithm>

#include "base/logging.h"

namespace speech {

SubWordToWordExpander::SubWordToWordExpander(
    const nlp_fst::SymbolTable& subwords, std::shared_ptr<nlp_fst::SymbolTable> words,
    const std::string& word_separator, const std::string& sequence_end, int32_t max_word_length,
    std::shared_ptr<const plexicon::PrefixDictionary> dictionary,
    std::shared_ptr<const nlp_fst::SymbolTable> units)
    : subwords_(subwords.Copy()),
      words_(std::move(words)),
      separator_(subwords.Find(word_separator)),
      max_word_length_(max_word_length),
      dictionary_(std::move(dictionary)),
      units_(std::move(units)) {
  CHECK(words_ != nullptr) << "words";
  if (dictionary_ == nullptr) {
    CHECK(units_ == nullptr) << "phonemes_ == nullptr";
  } else {
    CHECK(units_ != nullptr) << "phonemes_ != nullptr";
  }
  for (const auto& item : *subwords_) {
    if (item.Label() != 0) keys_.emplace_back(item.Label(), item.Symbol());
  }
  start_ = FindState("");
  if (!sequence_end.empty()) {
    sequence_end_ = subwords.Find(sequence_end);
    end_ = FindState("</S>");
  }
}

void SubWordToWordExpander::Expand(StateId s, State* state) {
  if (s == start_ || s == end_) state->SetFinal(Weight::One());
  if (s == end_) return;
  // A copy: inserting prefixes below may move the table's entries.
  const std::string p = Prefix(s);
  const std::set<std::string> allowed =
      dictionary_ != nullptr ? dictionary_->Continuations(p) : std::set<std::string>();
  std::set<Label> word_keys;
  bool have_word_keys = false;
  // Computed on first use and shared by both boundary keys. The start state must not get here,
  // because WordsForPrefix fails its check on an empty prefix. No words means no boundary arc;
  // several words give one arc each, in ascending key order.
  auto words_of_p = [&]() -> const std::set<Label>& {
    if (!have_word_keys) {
      for (const std::string& word : WordsForPrefix(p)) word_keys.insert(words_->AddSymbol(word));
      have_word_keys = true;
    }
    return word_keys;
  };
  for (const auto& [key, text] : keys_) {
    if (key == separator_) {
      if (s == start_) continue;
      for (Label w : words_of_p()) state->AddArc(Arc(key, w, Weight::One(), start_));
    } else if (key == sequence_end_) {
      if (s == start_) continue;
      for (Label w : words_of_p()) state->AddArc(Arc(key, w, Weight::One(), end_));
    } else {
      const std::string next = ExtendPrefix(p, text, allowed);
      // The same text reached by different units is one state: without a dictionary, "a" then "b"
      // meets a unit "ab".
      if (!next.empty()) state->AddArc(Arc(key, 0, Weight::One(), FindState(next)));
    }
  }
}

// Reads units_, which is set only together with a dictionary, so callers test dictionary_ first.
bool SubWordToWordExpander::IsUnit(const std::string& text) const {
  return units_->Find(text) != nlp_fst::kNoSymbol;
}

std::string SubWordToWordExpander::ExtendPrefix(const std::string& p, const std::string& u,
                                                const std::set<std::string>& allowed) const {
  if (dictionary_ == nullptr) {
    std::string next = p + u;
    if (static_cast<int64_t>(next.size()) > max_word_length_) return "";
    return next;
  }
  const bool unit = IsUnit(u);
  if (unit && allowed.count(u) == 0) return "";
  if (p.empty()) return u;
  // Spaces are single bytes in UTF-8, so counting bytes counts code points.
  const int64_t spaces = std::count(p.begin(), p.end(), ' ');
  // spaces + 1 is the number of units in p. With a limit of 3, "a b" (2 units) takes a third and
  // "a b c" takes none. Comparing kinds with the last unit is enough, since each earlier unit
  // passed the same test.
  if (spaces + 1 < max_word_length_ && unit == IsUnit(LastUnit(p))) return p + " " + u;
  return "";
}

std::string SubWordToWordExpander::LastUnit(const std::string& p) {
  const size_t space = p.rfind(' ');
  return space == std::string::npos ? p : p.substr(space + 1);
}

std::set<std::string> SubWordToWordExpander::WordsForPrefix(const std::string& p) const {
  CHECK(!p.empty()) << "!prefix.empty()";
  if (dictionary_ == nullptr) return {p};
  if (IsUnit(LastUnit(p))) return dictionary_->WordsFor(p);
  std::string word;
  for (char c : p) {
    if (c != ' ') word += c;
  }
  return {word};
}

}  // namespace speech
