// The adjusted n-gram FST over 16-bit labels with quantized int16 costs.
#include "speech/fst/lmutil/lmadjust-fst.h"

namespace speech {

template class internal::LMAdjustFstImpl<nlp_fst::StdArc, ShortQNGramFst>;
template class LMAdjustFst<nlp_fst::StdArc, ShortQNGramFst>;
template class LMAdjustFstMatcher<nlp_fst::StdArc, ShortQNGramFst>;

}  // namespace speech

namespace fst {
template class ArcIterator<speech::ShortQLMAdjustFst>;
}  // namespace fst
