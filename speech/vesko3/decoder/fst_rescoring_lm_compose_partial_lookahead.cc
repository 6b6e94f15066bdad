// Partial lattices with lookahead: the FstLm composition, compiled once.
#include "speech/vesko3/decoder/fst_rescoring_lm_compose-inl.h"

namespace vesko {
namespace fst_lm_internal {

template void Compose<nlp_fst::StdLatticeArc, true, true>(
    const nlp_fst::Fst<nlp_fst::StdLatticeArc>&, const ComposeSetup&,
    nlp_fst::MutableFst<nlp_fst::StdLatticeArc>*);

}  // namespace fst_lm_internal
}  // namespace vesko
