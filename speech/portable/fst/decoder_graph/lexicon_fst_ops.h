// The OpenFst algorithms the lexicon builders run, each instantiated once in
// lexicon_fst_ops.cc so the builders' own sources stay light.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_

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
// Output labels pushed toward the final states.
void PushLabelsToFinal(nlp_fst::StdVectorFst* fst);
// fst followed by suffix (concatenation).
void Append(nlp_fst::StdVectorFst* fst, const nlp_fst::StdFst& suffix);
// Removes the states that are not both accessible and coaccessible.
void Trim(nlp_fst::StdVectorFst* fst);

}  // namespace lexicon_fst_ops
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_FST_OPS_H_
