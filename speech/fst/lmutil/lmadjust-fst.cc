// The adjusted n-gram FST over standard arcs.
#include "speech/fst/lmutil/lmadjust-fst-inl.h"

namespace speech {

template class LMAdjustFst<nlp_fst::StdArc, nlp_fst::NGramFst<nlp_fst::StdArc>>;

}  // namespace speech
