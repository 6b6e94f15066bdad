// The adjusted n-gram FST over 16-bit labels with float costs.
#include "speech/fst/lmutil/lmadjust-fst.h"

namespace speech {

template class internal::LMAdjustFstImpl<nlp_fst::StdArc, ShortNGramFst>;
template class LMAdjustFst<nlp_fst::StdArc, ShortNGramFst>;
template class LMAdjustFstMatcher<nlp_fst::StdArc, ShortNGramFst>;

}  // namespace speech

namespace fst {
template class ArcIterator<speech::ShortLMAdjustFst>;
}  // namespace fst
