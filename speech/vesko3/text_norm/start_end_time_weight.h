// The time weight of timed text FSTs: a span stored as (negated start, end),
// each component a min-max weight. One is (-inf, -inf), Zero (+inf, +inf),
// and Times, the larger value per component, is the union of two spans.
#ifndef SPEECH_VESKO3_TEXT_NORM_START_END_TIME_WEIGHT_H_
#define SPEECH_VESKO3_TEXT_NORM_START_END_TIME_WEIGHT_H_

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

using StartEndTimeWeight = ProductWeight<MinMaxWeight, MinMaxWeight>;

// A span's weight paired with a tropical cost.
using TimedTextWeight = ProductWeight<StartEndTimeWeight, TropicalWeight>;
// Input label, output label, weight, next state.
using TimedTextArc = ArcTpl<TimedTextWeight>;
using TimedTextFst = VectorFst<TimedTextArc>;

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_TEXT_NORM_START_END_TIME_WEIGHT_H_
