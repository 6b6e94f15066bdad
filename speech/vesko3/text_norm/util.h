// Utilities of the normalization code: a lattice path as a
// vesko::NormalizedText, and a fresh list of normalized hypotheses put into a
// result or partial result without losing what the decoder attached to the
// old top hypothesis (confidences, phone alignment, word confidence features,
// speech end time, frame duration).
#ifndef SPEECH_VESKO3_TEXT_NORM_UTIL_H_
#define SPEECH_VESKO3_TEXT_NORM_UTIL_H_

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "speech/portable/fst/lattice_arc.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/text_norm/runtime_normalizer.pb.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace vesko {

// Output labels that are not words.
using EpsilonLabelSet = std::unordered_set<int32_t>;

// The non-speech hypothesis when the result has one of rank 0, else the first
// hypothesis, else null. `result` must not be null.
Hypothesis* GetTopHypothesis(RecognitionResult* result);
// The first hypothesis, or null. `result` must not be null.
Hypothesis* GetTopHypothesis(PartialResult* result);

// Raises each word segment's start to the previous segment's end, and its end
// to its start. Nothing for a null hypothesis.
void MakeAlignmentSegmentsMonotonic(Hypothesis* hypothesis);

// Carries the decoder's extras from `old_hyp` to `new_hyp`: with `same_words`
// the phone alignment (when the new one has none) and the word confidence
// features (exchanged); always the speech end time and confidence when the new
// one lacks them, and per-segment confidences by position (0 past the old
// segments). Word confidence features that no longer match the new segment
// count are dropped. In the phone recognizer the new hypothesis must have a
// prenorm_text, and each segment of its normalized word alignment gets the
// mean confidence of the word segments that end within it.
void CopyHypothesisExtras(bool same_words, Hypothesis* old_hyp, Hypothesis* new_hyp);

// Replaces the result's hypotheses with the non-empty `hypotheses` (which is
// reduced to them, in order); the first empty one becomes the non-speech
// hypothesis with its position as rank. The new top hypothesis keeps the old
// top's extras and every alignment takes the old top's frame duration.
// `word_symbols` is not used.
void CopyNormalizedHypotheses(const fst::SymbolTable* word_symbols,
                              std::vector<Hypothesis>* hypotheses, RecognitionResult* result);
// The same for a partial result, which has no non-speech hypothesis: empty
// hypotheses are dropped.
void CopyNormalizedHypotheses(const fst::SymbolTable* word_symbols,
                              std::vector<Hypothesis>* hypotheses, PartialResult* result);

// The path's words (output labels that are neither 0 nor in `epsilons`) with
// their frames, and their text joined with single spaces. A label the table
// does not know is logged and skipped. Returns `output`.
NormalizedText* PathToNormalizedText(const std::vector<nlp_fst::StdLatticeArc>& path,
                                     const fst::SymbolTable* word_symbols,
                                     const EpsilonLabelSet& epsilons, NormalizedText* output);

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_UTIL_H_
