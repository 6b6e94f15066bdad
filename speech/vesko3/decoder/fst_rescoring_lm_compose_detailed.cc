// Detailed lattices: the FstLm composition, compiled once.
#include "speech/vesko3/decoder/fst_rescoring_lm_compose-inl.h"

namespace vesko {
namespace fst_lm_internal {

template void Compose<speech::DetailedLatticeArc, false, false>(
    const nlp_fst::Fst<speech::DetailedLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<speech::DetailedLatticeArc>*);

}  // namespace fst_lm_internal
}  // namespace vesko
