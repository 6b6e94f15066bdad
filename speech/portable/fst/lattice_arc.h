// The arcs of the search's lattices: nlp_fst::StdLatticeArc ("tropical
// lattice", the arc of every result lattice), its log-semiring companion
// nlp_fst::LogLatticeArc ("log lattice"), and the timed arc
// speech::LatticeDurationArc used while a word lattice is post-processed.
#ifndef SPEECH_PORTABLE_FST_LATTICE_ARC_H_
#define SPEECH_PORTABLE_FST_LATTICE_ARC_H_

#include "speech/portable/fst/lattice_weight.h"
#include "speech/portable/fst/nlp_fst_light.h"

namespace nlp_fst {

using StdLatticeArc = fst::ArcTpl<StdLatticeWeight>;
using LogLatticeArc = fst::ArcTpl<LogLatticeWeight>;

}  // namespace nlp_fst

namespace speech {

using TropicalLatticeDurationWeight =
    LatticeDurationWeight<fst::TropicalWeightTpl<float>>;
using LatticeDurationArc = fst::ArcTpl<TropicalLatticeDurationWeight>;

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_LATTICE_ARC_H_
