// The steps of building a twiddler FST (see NgramTwiddlerBuilder), over a
// mutable vector FST whose state 0 is the unigram state.
#ifndef SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_UTILS_H_
#define SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_UTILS_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

// Adds the sorted n-grams as a trie of word arcs below the start state; the
// last arc of each n-gram costs its score. Fails on a zero score and on an
// n-gram equal to the one before it.
Res AddNgramsToTwiddlerFst(
    const std::vector<std::pair<std::vector<int32_t>, double>>& ngrams,
    const nlp_fst::SymbolTable& symbols, nlp_fst::StdVectorFst* fst);

// Gives every state but the start state a back-off arc (label 0, cost 0) to
// the state of its longest suffix that has one; a word arc without a cost
// of its own inherits the cost of the same word at the back-off state.
void AddTwiddlerBackoffArcs(nlp_fst::StdVectorFst* fst);

// One state of a level of AddTwiddlerBackoffArcs: records the back-off
// state of each target of state's arcs and puts the targets on next_level.
void ComputeChildBackoffStates(int32_t state, nlp_fst::StdVectorFst* fst,
                               std::vector<int32_t>* next_level,
                               std::vector<int32_t>* backoff_states);

// When symbols hold "<S>" and the start state has a "<S>" arc: a new start
// state reaches the state after "<S>" by epsilon and by "<S>", and every
// "</S>" arc leads back to it. The FST must be sorted by input label.
Res AddTwiddlerSentenceBoundaries(nlp_fst::StdVectorFst* fst,
                                  const nlp_fst::SymbolTable& symbols,
                                  int32_t start_state);

// Removes the states (other than the start state) whose only arc is a
// back-off arc, sending their incoming arcs on to the back-off target.
Res RemoveBackoffOnlyStates(nlp_fst::StdVectorFst* fst);

}  // namespace vesko

#endif  // SPEECH_VESKO3_TWIDDLER_NGRAM_TWIDDLER_BUILDER_UTILS_H_
