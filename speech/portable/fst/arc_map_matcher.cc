// The arc-map matchers over lattice arcs, compiled once.
#include "speech/portable/fst/arc_map_matcher.h"

namespace nlp_fst {

// Each definition here pairs with an extern template declaration in the header, which stops
// including files from instantiating the class implicitly; removing one can leave its users with
// unresolved symbols.
template class ArcMapMatcher<StdArc, StdLatticeArc, StdLatticeMultiplyMapper>;
template class ArcMapMatcher<StdArc, StdLatticeArc, StdLatticeMultiplyMapper,
                             LookAheadMatcher<Fst<StdArc>>>;
template class LookAheadArcMapMatcher<StdArc, StdLatticeArc,
                                      StdLatticeMultiplyMapper>;
template class ArcMapMatcher<StdArc, StdLatticeArc, ToLatticeArcConverter>;

}  // namespace nlp_fst
