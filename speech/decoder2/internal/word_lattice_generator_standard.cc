// The standard generator: post-processing on the result arcs themselves.
#include "speech/decoder2/internal/word_lattice_generator-inl.h"

namespace speech_decoder {

template <typename Arc>
std::unique_ptr<WordLatticeGenerator> NewStandardWordLatticeGenerator() {
  return std::make_unique<
      internal::WordLatticeGeneratorTpl<nlp_fst::StdLatticeArc, Arc>>();
}

template std::unique_ptr<WordLatticeGenerator>
NewStandardWordLatticeGenerator<WordLatticeArc>();
template std::unique_ptr<WordLatticeGenerator>
NewStandardWordLatticeGenerator<InputLatticeArc>();

}  // namespace speech_decoder
