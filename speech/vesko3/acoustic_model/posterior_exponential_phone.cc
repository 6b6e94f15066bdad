// The phone recognizer's posterior exponential: single precision.
#include <cmath>

#include "speech/vesko3/acoustic_model/posterior_stream.h"

namespace vesko {

float PosteriorExponential(float d) { return std::exp(d); }

}  // namespace vesko
