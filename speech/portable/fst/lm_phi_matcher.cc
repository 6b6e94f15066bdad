// The LM phi matcher of the n-gram twiddler, compiled once.
#include "speech/portable/fst/lm_phi_matcher.h"

namespace fst {
template class PhiMatcher<nlp_fst::ToLatticeArcMapMatcher>;
}  // namespace fst

namespace nlp_fst {
template class LmPhiMatcher<ToLatticeArcMapMatcher>;
}  // namespace nlp_fst
