// The adjusted n-gram FST over standard arcs.
#include "speech/fst/lmutil/lmadjust-fst.h"

namespace speech {

template class internal::LMAdjustFstImpl<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;
template class LMAdjustFst<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;
template class LMAdjustFstMatcher<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;

}  // namespace speech

namespace fst {
template class ArcIterator<speech::LMAdjustFst<StdArc, NGramFst<StdArc>>>;
}  // namespace fst
