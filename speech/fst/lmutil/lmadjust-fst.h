// The adjusted n-gram FSTs the engine uses, instantiated once each in their
// own translation units (include this header, not the -inl one, to use them).
#ifndef SPEECH_FST_LMUTIL_LMADJUST_FST_H_
#define SPEECH_FST_LMUTIL_LMADJUST_FST_H_

#include "speech/fst/lmutil/lmadjust-fst-inl.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

extern template class internal::LMAdjustFstImpl<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;
extern template class LMAdjustFst<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;
extern template class LMAdjustFstMatcher<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;

}  // namespace speech

namespace fst {
extern template class ArcIterator<
    speech::LMAdjustFst<StdArc, NGramFst<StdArc>>>;
}  // namespace fst

#endif  // SPEECH_FST_LMUTIL_LMADJUST_FST_H_
