// The timed generator: post-processing on arcs with durations.
#include "speech/decoder2/internal/word_lattice_generator-inl.h"

namespace speech_decoder {

template <typename Arc>
std::unique_ptr<WordLatticeGenerator> NewTimedWordLatticeGenerator() {
  return std::make_unique<
      internal::WordLatticeGeneratorTpl<speech::LatticeDurationArc, Arc>>();
}

// The template body is visible only in this source file, so each Arc type that callers use needs
// an explicit instantiation here, or linking fails.
template std::unique_ptr<WordLatticeGenerator>
NewTimedWordLatticeGenerator<WordLatticeArc>();
template std::unique_ptr<WordLatticeGenerator>
NewTimedWordLatticeGenerator<InputLatticeArc>();

}  // namespace speech_decoder
