// The speech engine library's shortest-path delta: 2^-10.
#include "speech/vesko3/text_norm/fst_normalizer_delta.h"

namespace vesko {

const float kFstNormalizerShortestPathDelta = 1.0f / 1024;

}  // namespace vesko
