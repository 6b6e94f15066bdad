// Word lattice generators: copy the part of a word lattice construction that
// leads to the final states into an FST, post-process it (epsilon removal or
// pruning, determinisation, minimisation, as WordLatticeBacktraceParams
// asks) and write the result lattice.
//
// The standard generator works on the result arc itself, whose weights carry
// absolute frames. The timed generator works on arcs with durations, which
// survive epsilon removal and determinisation, and turns durations back into
// frames from the shortest distances at the end. CreateWordLatticeGenerator
// picks one: timed when preserve_time is set and the lattice is
// post-processed by epsilon removal or determinisation.
//
// A generator lives for one GetLattice: AddFinalState for every final state,
// then Finish once.
#ifndef SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_H_
#define SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_H_

#include <memory>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/word_lattice_construction.h"

namespace speech_decoder {

class WordLatticeGenerator {
 public:
  virtual ~WordLatticeGenerator() = default;
  // Makes `state` final and copies the construction leading to it.
  virtual void AddFinalState(WordLatticeState* state) = 0;
  // Post-processes with `beam` (final_beam when set) and writes *output;
  // false (output untouched) when the lattice has no start state.
  virtual bool Finish(const WordLatticeBacktraceParams& params,
                      LatticeFst* output, float beam) = 0;
};

// The generator for a construction over Arc (WordLatticeArc or
// InputLatticeArc).
template <typename Arc>
std::unique_ptr<WordLatticeGenerator> CreateWordLatticeGenerator(
    const WordLatticeBacktraceParams& params);

// The generator kinds, one per translation unit.
template <typename Arc>
std::unique_ptr<WordLatticeGenerator> NewStandardWordLatticeGenerator();
template <typename Arc>
std::unique_ptr<WordLatticeGenerator> NewTimedWordLatticeGenerator();

template <typename Arc>
std::unique_ptr<WordLatticeGenerator>
WordLatticeConstruction<Arc>::CreateGenerator(
    const WordLatticeBacktraceParams& params) {
  return CreateWordLatticeGenerator<Arc>(params);
}

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_WORD_LATTICE_GENERATOR_H_
