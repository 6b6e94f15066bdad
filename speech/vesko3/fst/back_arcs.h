// AddBackArcs: lets a path leave a partly read first word of a CLG.
//
// Every state that lies inside the first word on some path from the start,
// and on none past it (input read, no word emitted: level 1, where level 0
// is nothing read and level 2 a non-exempt output label emitted, a state
// keeping the highest level it is reached with), and that has an arc with
// input, gets one arc back to the start state with input epsilon, output
// back_label and weight One. The arcs are appended after each state's own
// arcs (sorted properties may be lost) and are never followed while levels
// are computed. All working state is local to the call.
#ifndef SPEECH_VESKO3_FST_BACK_ARCS_H_
#define SPEECH_VESKO3_FST_BACK_ARCS_H_

#include <cstdint>

#include "absl/container/flat_hash_set.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

// clg must not be null (fatal). An FST without a start state is unchanged.
void AddBackArcs(int64_t back_label, const absl::flat_hash_set<int64_t>& exempt_labels,
                 nlp_fst::MutableFst<nlp_fst::StdArc>* clg);

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_BACK_ARCS_H_
