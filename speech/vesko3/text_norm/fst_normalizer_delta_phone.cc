// The phone recognizer library's finer shortest-path delta.
#include "speech/vesko3/text_norm/fst_normalizer_delta.h"

namespace vesko {

const float kFstNormalizerShortestPathDelta = 1e-6f;

}  // namespace vesko
