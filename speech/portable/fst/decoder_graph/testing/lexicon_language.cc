/*
 * Checks a lexicon transducer against a list of entries from two sides and returns the differences
 * as text, with an empty result when none were found. First, the phone strings spelled by one or
 * two entries, with the silences the shape permits, are composed with the lexicon, and the
 * resulting word strings and costs are compared with the expected ones. Then random walks through
 * the lexicon look for accepted paths that no sequence of entries spells. Both sides work on a
 * copy whose auxiliary input labels have become epsilon. The search is bounded, so an empty result
 * is strong evidence rather than a proof.
 */
#include "speech/portable/fst/decoder_graph/testing/lexicon_language.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace speech {
namespace testing {
namespace {

using Arc = nlp_fst::StdArc;
using Weight = Arc::Weight;
// Phone sequence -> word sequence -> lowest cost.
using Language = std::map<std::string, std::map<std::string, float>>;

// Records one way to spell a phone string. For entries "a b" -> "x" at cost 1 and "c" -> "y" at
// cost 2, with start and between set, "sil a b sil c" maps to "x y" at cost 3; silence itself
// costs nothing. When several sequences give the same phones and words, the lowest cost stays.
void AddSequence(const std::vector<const LexiconEntry*>& seq, bool between, bool start,
                 bool end, Language* language) {
  std::vector<std::string> phones, words;
  float cost = 0;
  if (start) phones.push_back("sil");
  for (size_t i = 0; i < seq.size(); ++i) {
    if (i > 0 && between) phones.push_back("sil");
    phones.insert(phones.end(), seq[i]->phones.begin(), seq[i]->phones.end());
    words.insert(words.end(), seq[i]->words.begin(), seq[i]->words.end());
    cost += seq[i]->cost;
  }
  if (end) phones.push_back("sil");
  auto& costs = (*language)[absl::StrJoin(phones, " ")];
  const std::string key = absl::StrJoin(words, " ");
  auto found = costs.find(key);
  if (found == costs.end() || cost < found->second) costs[key] = cost;
}

// Goes through the permitted silence choices for each single entry and each ordered pair, an entry
// followed by itself included. Three entries with all silences allowed give 4 * (3 + 9 + 9) = 84
// sequences, some of which may share a phone string.
Language Expected(const std::vector<LexiconEntry>& entries, const SilenceShape& silence) {
  Language language;
  for (int start = 0; start <= (silence.at_start ? 1 : 0); ++start) {
    for (int end = 0; end <= (silence.at_end ? 1 : 0); ++end) {
      for (const LexiconEntry& a : entries) {
        AddSequence({&a}, false, start, end, &language);
        for (const LexiconEntry& b : entries) {
          AddSequence({&a, &b}, false, start, end, &language);
          if (silence.between_words) AddSequence({&a, &b}, true, start, end, &language);
        }
      }
    }
  }
  return language;
}

// Tells whether entries can consume phones from p and words from w exactly to their ends, by
// trying each entry and recursing on the rest. Costs are ignored, and a leading silence is left to
// the caller. Each entry needs at least one phone or word, or the recursion would not advance.
// Example with silence between words: for "a sil b" / "x y", entry a -> x reaches (1, 1), "sil" is
// skipped to (2, 1), and b -> y completes both.
bool Spells(const std::vector<LexiconEntry>& entries, const SilenceShape& silence,
            const std::vector<std::string>& phones, const std::vector<std::string>& words,
            size_t p, size_t w) {
  for (const LexiconEntry& e : entries) {
    if (p + e.phones.size() > phones.size() || w + e.words.size() > words.size()) continue;
    if (!std::equal(e.phones.begin(), e.phones.end(), phones.begin() + p)) continue;
    if (!std::equal(e.words.begin(), e.words.end(), words.begin() + w)) continue;
    const size_t np = p + e.phones.size(), nw = w + e.words.size();
    if (np == phones.size() && nw == words.size()) return true;
    // A final silence needs its own case, because the recursion below wants another entry after a
    // silence.
    if (silence.at_end && np + 1 == phones.size() && nw == words.size() &&
        phones[np] == "sil") {
      return true;
    }
    if (Spells(entries, silence, phones, words, np, nw)) return true;
    if (silence.between_words && np < phones.size() && phones[np] == "sil" &&
        Spells(entries, silence, phones, words, np + 1, nw)) {
      return true;
    }
  }
  return false;
}

// lexicon with input labels from epsilon_from made epsilon, input-sorted.
nlp_fst::StdVectorFst Prepared(const nlp_fst::StdFst& lexicon, Arc::Label epsilon_from) {
  // Works on a copy, since both the relabeling and the sorting change arcs.
  nlp_fst::StdVectorFst fst(lexicon);
  for (int s = 0; s < fst.NumStates(); ++s) {
    for (nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst> it(&fst, s); !it.Done();
         it.Next()) {
      Arc arc = it.Value();
      if (arc.ilabel < epsilon_from) continue;
      arc.ilabel = 0;
      it.SetValue(arc);
    }
  }
  // Compose needs its matching side sorted. This must follow the relabeling, which moves labels to
  // 0 and so breaks any earlier order.
  nlp_fst::ArcSort(&fst, nlp_fst::ILabelCompare<Arc>());
  return fst;
}

// Returns each word string the lexicon gives for exactly these phones, with its lowest cost. The
// phones become a linear acceptor, and a depth-first walk over the composition collects the words
// and adds up arc and final weights.
std::map<std::string, float> Outputs(const nlp_fst::StdVectorFst& lexicon,
                                     const std::vector<std::string>& phones,
                                     const nlp_fst::SymbolTable& phone_table,
                                     const WordText& word_text) {
  nlp_fst::StdVectorFst input;
  input.SetStart(input.AddState());
  for (const std::string& p : phones) {
    const int s = input.NumStates() - 1;
    input.AddState();
    const int64_t label = phone_table.Find(p);
    input.AddArc(s, Arc(label, label, Weight::One(), s + 1));
  }
  input.SetFinal(input.NumStates() - 1, Weight::One());
  nlp_fst::StdVectorFst composed;
  nlp_fst::Compose(input, lexicon, &composed);
  std::map<std::string, float> outputs;
  std::vector<std::string> words;
  std::function<void(int, float, int)> walk = [&](int s, float cost, int depth) {
    // Epsilon cycles would make the walk endless, so paths of more than 64 arcs are dropped.
    if (depth > 64) return;
    if (composed.Final(s) != Weight::Zero()) {
      const std::string key = absl::StrJoin(words, " ");
      const float total = cost + composed.Final(s).Value();
      auto found = outputs.find(key);
      if (found == outputs.end() || total < found->second) outputs[key] = total;
    }
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(composed, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      if (arc.olabel != 0) words.push_back(word_text(arc.olabel));
      walk(arc.nextstate, cost + arc.weight.Value(), depth + 1);
      // Undoes the push, as all branches of the walk share one word stack.
      if (arc.olabel != 0) words.pop_back();
    }
  };
  // An empty composition has no start state; the result is then empty and the caller reports the
  // expected words as lacking.
  if (composed.Start() != nlp_fst::kNoStateId) walk(composed.Start(), 0, 0);
  return outputs;
}

}  // namespace

std::vector<std::string> CheckLexiconLanguage(const nlp_fst::StdFst& lexicon_in,
                                              const nlp_fst::SymbolTable& phones,
                                              Arc::Label epsilon_from,
                                              const WordText& word_text,
                                              const std::vector<LexiconEntry>& entries,
                                              const SilenceShape& silence) {
  std::vector<std::string> problems;
  const nlp_fst::StdVectorFst lexicon = Prepared(lexicon_in, epsilon_from);
  for (const auto& [phone_text, word_costs] : Expected(entries, silence)) {
    const std::map<std::string, float> got =
        Outputs(lexicon, absl::StrSplit(phone_text, ' '), phones, word_text);
    for (const auto& [words, cost] : word_costs) {
      auto found = got.find(words);
      if (found == got.end()) {
        problems.push_back(absl::StrCat("'", phone_text, "' lacks '", words, "'"));
      } else if (std::fabs(found->second - cost) > 2e-3) {
        // Costs may differ by up to 0.002, so 1.387 passes for 1.3863 but 1.389 does not.
        problems.push_back(absl::StrCat("'", phone_text, "' -> '", words, "' costs ",
                                        found->second, ", not ", cost));
      }
    }
    // SkipEmpty matters for an empty output, which must become no words rather than one empty
    // word.
    for (const auto& [words, cost] : got) {
      // Besides the expected segmentations of one and two entries, a longer
      // one (of short entries) is fine.
      if (word_costs.count(words) == 0 &&
          !Spells(entries, silence, absl::StrSplit(phone_text, ' '),
                  absl::StrSplit(words, ' ', absl::SkipEmpty()), 0, 0)) {
        problems.push_back(absl::StrCat("'", phone_text, "' gives extra '", words, "'"));
      }
    }
  }

  // The fixed seed makes the walks the same on each run, so a reported problem can be reproduced.
  std::mt19937 random(7);
  int complete = 0;
  for (int walk = 0; walk < 300 && lexicon.Start() != nlp_fst::kNoStateId; ++walk) {
    std::vector<std::string> path_phones, path_words;
    int s = lexicon.Start();
    for (int step = 0; step < 40; ++step) {
      const size_t n = lexicon.NumArcs(s);
      const bool can_stop = lexicon.Final(s) != Weight::Zero();
      if (n == 0 && !can_stop) break;
      // Stopping in a final state is one more choice beside the arcs: with two arcs, 0 and 1
      // follow an arc and 2 stops. The dead-end test above keeps the divisor from being 0.
      const size_t choice = random() % (n + (can_stop ? 1 : 0));
      if (choice == n) {
        ++complete;
        if (path_phones.empty() && path_words.empty()) break;  // an empty start
        std::vector<std::string> spelled = path_phones;
        // An entry may itself begin with "sil", so the first phone is dropped only when the full
        // string spells nothing.
        if (silence.at_start && !spelled.empty() && spelled[0] == "sil" &&
            !Spells(entries, silence, spelled, path_words, 0, 0)) {
          spelled.erase(spelled.begin());
        }
        if (!Spells(entries, silence, spelled, path_words, 0, 0)) {
          problems.push_back(absl::StrCat("path '", absl::StrJoin(path_phones, " "),
                                          "' / '", absl::StrJoin(path_words, " "),
                                          "' spells no entries"));
        }
        break;
      }
      nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(lexicon, s);
      it.Seek(choice);
      const Arc& arc = it.Value();
      if (arc.ilabel != 0) path_phones.push_back(phones.Find(arc.ilabel));
      if (arc.olabel != 0) path_words.push_back(word_text(arc.olabel));
      s = arc.nextstate;
    }
  }
  // Walks that hit a dead end or the 40-step limit prove nothing, so too few complete ones among
  // 300 count as a problem. A lexicon without a start state ends up here with 0.
  if (complete < 30) problems.push_back(absl::StrCat("only ", complete, " complete paths"));
  return problems;
}

}  // namespace testing
}  // namespace speech
