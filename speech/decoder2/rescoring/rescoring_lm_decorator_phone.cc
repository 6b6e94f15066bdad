// The phone recognizer library's decorators match no lattice: that library
// never asks a rescoring LM whether it changes a lattice's costs.
#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"

namespace speech_decoder {

bool RescoringLmDecorator::SupportsFstMatch() const { return false; }

bool RescoringLmDecorator::MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>&) {
  return false;
}

}  // namespace speech_decoder
