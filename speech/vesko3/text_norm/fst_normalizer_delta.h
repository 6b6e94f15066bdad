// The delta of the rule-FST normalizer's shortest path, which differs
// between the two speech libraries: each defines it in a source of its own.
#ifndef SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_DELTA_H_
#define SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_DELTA_H_

namespace vesko {

extern const float kFstNormalizerShortestPathDelta;

}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_FST_NORMALIZER_DELTA_H_
