/*
 * Defines the look-ahead FST's type name and the FST error for asking the compact form to compute
 * reachability.
 */
#include "speech/portable/fst/compact/compact_const_lookahead_fst.h"

namespace speech {

// The header's extern declaration gives this const array external linkage, which its use as a
// template argument relies on.
const char kStdUnweightedPackedLabelsCompactConstLookAheadFstType[] =
    "unweighted_8bit_ilabel_24bit_compact_const_olabel_lookahead";

void LogNoCompactReachabilityComputation() {
  FSTERROR() << "CompactLabelReachable: reachability cannot be computed in the compact form";
}

}  // namespace speech
