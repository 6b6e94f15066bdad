// Test and benchmark helper: builds back-off n-gram FSTs over standard arcs
// from a list of states, each with its word arcs, optional back-off arc and
// final cost. Arcs are sorted by input label.
#ifndef SPEECH_DECODER2_RESCORING_TESTING_BACKOFF_FST_H_
#define SPEECH_DECODER2_RESCORING_TESTING_BACKOFF_FST_H_

#include <limits>
#include <memory>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace testing {

struct WordArc {
  int label;
  float cost;
  int next;
};

struct BackoffState {
  std::vector<WordArc> words;
  int backoff = -1;  // -1: no back-off arc
  float backoff_cost = 0;
  float final_cost = std::numeric_limits<float>::infinity();
};

// State i of the result is states[i]; state 0 is the start state.
inline std::unique_ptr<nlp_fst::StdVectorFst> MakeBackoffFst(
    const std::vector<BackoffState>& states) {
  auto fst = std::make_unique<nlp_fst::StdVectorFst>();
  for (size_t i = 0; i < states.size(); ++i) fst->AddState();
  if (!states.empty()) fst->SetStart(0);
  for (size_t i = 0; i < states.size(); ++i) {
    const BackoffState& s = states[i];
    fst->SetFinal(i, s.final_cost);
    if (s.backoff >= 0) {
      fst->AddArc(i, nlp_fst::StdArc(0, 0, s.backoff_cost, s.backoff));
    }
    for (const WordArc& w : s.words) {
      fst->AddArc(i, nlp_fst::StdArc(w.label, w.label, w.cost, w.next));
    }
  }
  nlp_fst::ArcSort(fst.get(), nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  return fst;
}

}  // namespace testing
}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_TESTING_BACKOFF_FST_H_
