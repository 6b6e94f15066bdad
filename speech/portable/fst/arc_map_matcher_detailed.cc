// The arc-map matchers over detailed lattice arcs, compiled once.
#include "speech/portable/fst/arc_map_matcher.h"

namespace nlp_fst {

template class ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                             DetailedLatticeMultiplyMapper>;
template class ArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                             DetailedLatticeMultiplyMapper,
                             LookAheadMatcher<Fst<StdArc>>>;
template class LookAheadArcMapMatcher<StdArc, speech::DetailedLatticeArc,
                                      DetailedLatticeMultiplyMapper>;

}  // namespace nlp_fst
