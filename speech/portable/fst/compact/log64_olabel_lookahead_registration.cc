// OpenFst's output look-ahead FST over 64-bit log arcs, "olabel_lookahead",
// for OpenFst's generic reader and fst::Convert. OpenFst's look-ahead library
// registers the same name when it is loaded first; the first registration
// stays in force.
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using Log64OLabelLookAheadFst = nlp_fst::MatcherFst<
    nlp_fst::ConstFst<nlp_fst::Log64Arc>,
    nlp_fst::LabelLookAheadMatcher<nlp_fst::SortedMatcher<nlp_fst::ConstFst<nlp_fst::Log64Arc>>,
                                   nlp_fst::olabel_lookahead_flags,
                                   nlp_fst::FastLogAccumulator<nlp_fst::Log64Arc>>,
    nlp_fst::olabel_lookahead_fst_type, nlp_fst::LabelLookAheadRelabeler<nlp_fst::Log64Arc>>;

const nlp_fst::FstRegisterer<Log64OLabelLookAheadFst> kLog64OLabelLookAheadRegisterer;

}  // namespace
}  // namespace speech
