// Registers the vector FST over lattice arcs, so that OpenFst's generic read
// loads result lattices written by the search.
#include "speech/portable/fst/lattice_arc.h"

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

REGISTER_FST(VectorFst, StdLatticeArc);

}  // namespace nlp_fst
