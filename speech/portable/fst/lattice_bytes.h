// Reading a lattice that travels serialized in a message (a result's
// lattice_fst), checked before OpenFst sees the bytes.
#ifndef SPEECH_PORTABLE_FST_LATTICE_BYTES_H_
#define SPEECH_PORTABLE_FST_LATTICE_BYTES_H_

#include <memory>
#include <string>

#include "speech/portable/fst/lattice_arc.h"

namespace fst {
template <class A>
class Fst;
}  // namespace fst

namespace vesko {

// The lattice serialized in bytes: a vector FST over lattice arcs in
// OpenFst's binary form. Null for bytes of any other FST or arc type and
// for bytes that cannot be read whole: every length and count in them must
// fit the bytes that follow, the start and every arc must lead to a state
// of the lattice.
std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> ReadLatticeBytes(const std::string& bytes);

}  // namespace vesko

#endif  // SPEECH_PORTABLE_FST_LATTICE_BYTES_H_
