// The OpenFst algorithms the lexicon builders run, each instantiated once in
// lexicon_fst_ops.cc so the builders' own sources stay light.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_

#include <cstdint>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace lexicon_fst_ops {

// The quantization delta of every lexicon algorithm.
constexpr float kDelta = 1.0f / 1024.0f;

// Functional determinization in place (subsequential label 0); with encode,
// labels and weights are encoded around it and around the minimization.
// False when OpenFst reports an error.
bool Determinize(nlp_fst::StdVectorFst* fst, bool encode, bool minimize);
// Epsilon removal with connection and no thresholds.
void RemoveEpsilons(nlp_fst::StdVectorFst* fst);
// The bound on the pushed FST's states: kPushGrowth times the states and
// arcs of the FST before the push, plus kPushSlack. Pushing an ordinary
// lexicon changes its size little (at most 1.6 times on the test and seed
// lexicons); a push past the bound carries several labels around a cycle
// (the parts of a lone word around the closure and the monophone loops), and
// its states grow exponentially with their number.
constexpr int64_t kPushGrowth = 8;
constexpr int64_t kPushSlack = 1024;
int64_t PushedStateLimit(const nlp_fst::StdVectorFst& fst);

// Output labels pushed toward the final states, as OpenFst's label push does.
// False, with fst unchanged, when the pushed FST would have more than
// max_states states.
bool PushLabelsToFinal(nlp_fst::StdVectorFst* fst, int64_t max_states);
// fst followed by suffix (concatenation).
void Append(nlp_fst::StdVectorFst* fst, const nlp_fst::StdFst& suffix);
// Removes the states that are not both accessible and coaccessible.
void Trim(nlp_fst::StdVectorFst* fst);

}  // namespace lexicon_fst_ops
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_
