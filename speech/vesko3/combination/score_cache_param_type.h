// The score types of caches written once for both: float costs (no score is
// 1e20) and integer costs (no score is 10000000).
#ifndef SPEECH_VESKO3_COMBINATION_SCORE_CACHE_PARAM_TYPE_H_
#define SPEECH_VESKO3_COMBINATION_SCORE_CACHE_PARAM_TYPE_H_

#include <cstdint>

#include "speech/decoder/interfaces/score_cache_interface.h"

namespace vesko {

struct FloatScoreCacheParamType {
  using ScoreType = float;
  static constexpr float kImpossible = speech::ScoreCacheInterface::kImpossibleScore;
};

struct IntegerScoreCacheParamType {
  using ScoreType = int;
  static constexpr int kImpossible =
      speech::ScoreCacheInterface::kImpossibleIntegerScore;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_COMBINATION_SCORE_CACHE_PARAM_TYPE_H_
