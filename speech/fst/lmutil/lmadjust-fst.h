// The adjusted n-gram FSTs the engine uses, one per stored arc type, each
// instantiated once in its own translation unit (include this header, not
// the -inl one, to use them):
//
//   StdLMAdjustFst     over an NGramFst of standard arcs
//   ShortLMAdjustFst   over 16-bit labels with float costs
//   ShortQLMAdjustFst  over 16-bit labels with int16 costs (weight_scale
//                      turns them into tropical costs)
#ifndef SPEECH_FST_LMUTIL_LMADJUST_FST_H_
#define SPEECH_FST_LMUTIL_LMADJUST_FST_H_

#include "speech/fst/lmutil/lmadjust-fst-inl.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/fst/short_arc.h"

namespace speech {

using ShortNGramFst = nlp_fst::NGramFst<ShortArc>;
using ShortQNGramFst = nlp_fst::NGramFst<ShortQuantizedArc>;
using ShortLMAdjustFst = LMAdjustFst<nlp_fst::StdArc, ShortNGramFst>;
using ShortQLMAdjustFst = LMAdjustFst<nlp_fst::StdArc, ShortQNGramFst>;

#define SPEECH_LMADJUST_EXTERN(NGRAM)                                   \
  extern template class internal::LMAdjustFstImpl<nlp_fst::StdArc, NGRAM>; \
  extern template class LMAdjustFst<nlp_fst::StdArc, NGRAM>;             \
  extern template class LMAdjustFstMatcher<nlp_fst::StdArc, NGRAM>;

SPEECH_LMADJUST_EXTERN(nlp_fst::NGramFst<nlp_fst::StdArc>)
SPEECH_LMADJUST_EXTERN(ShortNGramFst)
SPEECH_LMADJUST_EXTERN(ShortQNGramFst)
#undef SPEECH_LMADJUST_EXTERN

}  // namespace speech

namespace fst {
extern template class ArcIterator<speech::LMAdjustFst<StdArc, NGramFst<StdArc>>>;
extern template class ArcIterator<speech::ShortLMAdjustFst>;
extern template class ArcIterator<speech::ShortQLMAdjustFst>;
}  // namespace fst

#endif  // SPEECH_FST_LMUTIL_LMADJUST_FST_H_
