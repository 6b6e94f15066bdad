// The three memory-mapped FST classes the engine uses.
#include "speech/vesko3/fst/mmap_fst.h"

namespace nlp_fst {

template class MMapFst<StdArc, IdentityCompactor<StdArc>, uint32_t>;
template class MMapFst<StdArc, Uint8LabelCompactor<StdArc>, uint32_t>;
template class MMapFst<StdArc, WeightlessUint8LabelCompactor<StdArc>, uint32_t>;

}  // namespace nlp_fst
