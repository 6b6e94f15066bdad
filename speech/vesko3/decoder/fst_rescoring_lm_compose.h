// The lazy compositions of FstLm, one per (lattice arc type, partial or
// full, lookahead or not), each compiled in a translation unit of its own
// (fst_rescoring_lm_compose_*.cc). Internal to fst_rescoring_lm.
#ifndef SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_H_
#define SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_H_

#include <cstdint>

#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/portable/fst/detailed_lattice_fst.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {
namespace fst_lm_internal {

// What a composition needs: the LM FST, the modifier (null for none), the
// rescoring LM weight and the sentence-end label (-1 for none).
struct ComposeSetup {
  const nlp_fst::StdFst* lm = nullptr;
  speech_decoder::RescoringComponents* modifier = nullptr;
  float rescoring_weight = 1;
  int32_t sentence_end = -1;
};

// Expands lattice o LM into *rescored (not connected). The lattice is the
// already mapped view.
template <class Arc, bool kPartial, bool kLookAhead>
void Compose(const nlp_fst::Fst<Arc>& lattice, const ComposeSetup& setup,
             nlp_fst::MutableFst<Arc>* rescored);

extern template void Compose<nlp_fst::StdLatticeArc, false, false>(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<nlp_fst::StdLatticeArc>*);
extern template void Compose<nlp_fst::StdLatticeArc, false, true>(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<nlp_fst::StdLatticeArc>*);
extern template void Compose<nlp_fst::StdLatticeArc, true, false>(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<nlp_fst::StdLatticeArc>*);
extern template void Compose<nlp_fst::StdLatticeArc, true, true>(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<nlp_fst::StdLatticeArc>*);
extern template void Compose<speech::DetailedLatticeArc, false, false>(
    const nlp_fst::Fst<speech::DetailedLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<speech::DetailedLatticeArc>*);
extern template void Compose<speech::DetailedLatticeArc, false, true>(
    const nlp_fst::Fst<speech::DetailedLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<speech::DetailedLatticeArc>*);

}  // namespace fst_lm_internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_FST_RESCORING_LM_COMPOSE_H_
