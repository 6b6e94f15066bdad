#include "speech/decoder2/internal/word_lattice_generator.h"

#include "base/logging.h"

namespace speech_decoder {

template <typename Arc>
std::unique_ptr<WordLatticeGenerator> CreateWordLatticeGenerator(
    const WordLatticeBacktraceParams& params) {
  const bool timed = params.preserve_time() &&
                     (params.remove_epsilon() || params.determinize());
  if (!timed) return NewStandardWordLatticeGenerator<Arc>();
  if (params.minimize()) {
    // Pushing weights moves durations between arcs, so frames derived from
    // them afterwards may not be the frames of the words.
    LOG(ERROR) << "Applying minimization to a DurationLatticeFst is not "
                  "recommended";
  }
  return NewTimedWordLatticeGenerator<Arc>();
}

template std::unique_ptr<WordLatticeGenerator>
CreateWordLatticeGenerator<WordLatticeArc>(const WordLatticeBacktraceParams&);
template std::unique_ptr<WordLatticeGenerator>
CreateWordLatticeGenerator<InputLatticeArc>(const WordLatticeBacktraceParams&);

}  // namespace speech_decoder
