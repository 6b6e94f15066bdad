// The speech engine library's decorators forward lattice matching.
#include "speech/decoder2/rescoring/rescoring_lm_decorator.h"

namespace speech_decoder {

bool RescoringLmDecorator::SupportsFstMatch() const {
  return rescoring_lm_->SupportsFstMatch();
}

bool RescoringLmDecorator::MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) {
  return rescoring_lm_->MatchesFst(lattice);
}

}  // namespace speech_decoder
