// Test helper for sub-word to word FSTs: the words an FST writes for a unit
// sequence, through OpenFst's composition.
#ifndef SPEECH_PORTABLE_FST_TESTING_SUBWORD_PATHS_H_
#define SPEECH_PORTABLE_FST_TESTING_SUBWORD_PATHS_H_

#include <set>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace testing {

// A linear acceptor of the labels.
inline nlp_fst::StdVectorFst LinearAcceptor(const std::vector<int>& labels) {
  nlp_fst::StdVectorFst fst;
  fst.SetStart(fst.AddState());
  for (int label : labels) {
    const int next = fst.AddState();
    fst.AddArc(next - 1, nlp_fst::StdArc(label, label, nlp_fst::StdArc::Weight::One(), next));
  }
  fst.SetFinal(fst.NumStates() - 1, nlp_fst::StdArc::Weight::One());
  return fst;
}

// The units composed with fst, projected on its output and reduced to the
// non-epsilon labels: the word sequences it accepts.
inline nlp_fst::StdVectorFst WordLattice(const std::vector<int>& units,
                                         const nlp_fst::Fst<nlp_fst::StdArc>& fst) {
  nlp_fst::StdVectorFst composed;
  nlp_fst::Compose(LinearAcceptor(units), fst, &composed);
  nlp_fst::Project(&composed, nlp_fst::PROJECT_OUTPUT);
  nlp_fst::RmEpsilon(&composed);
  return composed;
}

// The word text of labels, space-joined.
inline std::string WordText(const std::vector<int>& labels, const nlp_fst::SymbolTable& words) {
  std::string text;
  for (int label : labels) {
    if (!text.empty()) text += ' ';
    text += words.Find(label);
  }
  return text;
}

// The best path's words, or "<none>" when the units are not accepted.
inline std::string BestWords(const std::vector<int>& units,
                             const nlp_fst::Fst<nlp_fst::StdArc>& fst,
                             const nlp_fst::SymbolTable& words) {
  nlp_fst::StdVectorFst best;
  nlp_fst::ShortestPath(WordLattice(units, fst), &best);
  if (best.Start() == nlp_fst::kNoStateId) return "<none>";
  std::vector<int> labels;
  for (int s = best.Start(); best.Final(s) == nlp_fst::StdArc::Weight::Zero();) {
    nlp_fst::ArcIterator<nlp_fst::StdVectorFst> arcs(best, s);
    if (arcs.Done()) break;
    if (arcs.Value().olabel != 0) labels.push_back(arcs.Value().olabel);
    s = arcs.Value().nextstate;
  }
  return WordText(labels, words);
}

// Every word sequence accepted for the units (the lattice is acyclic).
inline std::set<std::string> AllWords(const std::vector<int>& units,
                                      const nlp_fst::Fst<nlp_fst::StdArc>& fst,
                                      const nlp_fst::SymbolTable& words) {
  const nlp_fst::StdVectorFst lattice = WordLattice(units, fst);
  std::set<std::string> found;
  if (lattice.Start() == nlp_fst::kNoStateId) return found;
  struct Item {
    int state;
    std::vector<int> labels;
  };
  std::vector<Item> stack = {{lattice.Start(), {}}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (lattice.Final(item.state) != nlp_fst::StdArc::Weight::Zero()) {
      found.insert(WordText(item.labels, words));
    }
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> arcs(lattice, item.state); !arcs.Done();
         arcs.Next()) {
      Item next{arcs.Value().nextstate, item.labels};
      next.labels.push_back(arcs.Value().olabel);
      stack.push_back(next);
    }
  }
  return found;
}

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_TESTING_SUBWORD_PATHS_H_
