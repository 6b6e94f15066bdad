// Test fixture: a lattice of parallel word chains leaving one start state,
// chain k costing k + 1 on its first arc, as the n-best builder makes them.
#ifndef SPEECH_ALTERNATES_GENERATORS_TESTING_FAN_LATTICE_H_
#define SPEECH_ALTERNATES_GENERATORS_TESTING_FAN_LATTICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace testing {

struct TimedWord {
  std::string text;
  int32_t start = 0;
  int32_t end = 0;
};

// One chain per hypothesis; "<epsilon>" is label 0, words get labels in
// first-seen order. An empty text becomes an epsilon arc.
inline nlp_fst::VectorFst<nlp_fst::StdLatticeArc> MakeFanLattice(
    const std::vector<std::vector<TimedWord>>& hypotheses) {
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> fst;
  nlp_fst::SymbolTable symbols("nbestlattice");
  symbols.AddSymbol("<epsilon>");
  const auto start = fst.AddState();
  fst.SetStart(start);
  float rank = 0;
  for (const auto& words : hypotheses) {
    ++rank;
    auto state = start;
    bool first = true;
    for (const TimedWord& word : words) {
      const auto label = word.text.empty() ? 0 : symbols.AddSymbol(word.text);
      const float cost = first ? rank : 0.0f;
      first = false;
      const auto next = fst.AddState();
      fst.AddArc(state, nlp_fst::StdLatticeArc(
                            label, label,
                            nlp_fst::StdLatticeWeight(cost, cost, word.start, word.end), next));
      state = next;
    }
    fst.SetFinal(state, nlp_fst::StdLatticeWeight::One());
  }
  fst.SetInputSymbols(&symbols);
  fst.SetOutputSymbols(&symbols);
  return fst;
}

// Untimed chains from texts split at spaces.
inline nlp_fst::VectorFst<nlp_fst::StdLatticeArc> MakeUntimedFanLattice(
    const std::vector<std::string>& texts) {
  std::vector<std::vector<TimedWord>> hypotheses;
  for (const std::string& text : texts) {
    std::vector<TimedWord> words;
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t space = text.find(' ', pos);
      const size_t end = space == std::string::npos ? text.size() : space;
      if (end > pos) words.push_back({text.substr(pos, end - pos), 0, 0});
      pos = end + 1;
    }
    hypotheses.push_back(words);
  }
  return MakeFanLattice(hypotheses);
}

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_ALTERNATES_GENERATORS_TESTING_FAN_LATTICE_H_
