// Test support: compact reachability blocks made from OpenFst's interval
// sets (nothing in the engine builds one).
#ifndef SPEECH_PORTABLE_FST_COMPACT_TESTING_COMPACT_REACHABLE_BUILDER_H_
#define SPEECH_PORTABLE_FST_COMPACT_TESTING_COMPACT_REACHABLE_BUILDER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/portable/fst/compact/compact_const_lookahead_fst.h"
#include "speech/portable/fst/compact/compact_label_reachable.h"
#include "speech/portable/fst/nlp_fst.h"

namespace compact_testing {

// The block words of the sets, one table entry per set: a set of exactly one
// interval with a non-negative end sits in its entry, every other set's
// intervals follow the table.
std::vector<uint32_t> BlockWords(const std::vector<nlp_fst::IntervalSet<int32_t>>& sets);

// The compact form of OpenFst's reachability data.
std::unique_ptr<speech::CompactLabelReachableData> CompactOf(
    const nlp_fst::LabelReachableData<int32_t>& data);

// The compact-const form of an output look-ahead FST: its (relabeled) FST
// packed, its output-side reachability as a compact block. Null when the FST
// does not pack.
std::unique_ptr<speech::StdUnweightedPackedLabelsCompactConstLookAheadFst> CompactConstOf(
    const nlp_fst::StdOLabelLookAheadFst& fst);

}  // namespace compact_testing

#endif  // SPEECH_PORTABLE_FST_COMPACT_TESTING_COMPACT_REACHABLE_BUILDER_H_
