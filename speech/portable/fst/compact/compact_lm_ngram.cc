// The n-gram FST over the compact LM's short arcs, instantiated once.
#include "speech/portable/fst/compact/compact_lm_fst.h"

namespace fst {

template class NGramFst<speech::CompactLmFstImpl::ShortArc>;
template class ArcIterator<NGramFst<speech::CompactLmFstImpl::ShortArc>>;
template class NGramFstMatcher<speech::CompactLmFstImpl::ShortArc>;

}  // namespace fst
