// The speech engine's posterior exponential: double precision.
#include <cmath>

#include "speech/vesko3/acoustic_model/posterior_stream.h"

namespace vesko {

float PosteriorExponential(float d) {
  return static_cast<float>(std::exp(static_cast<double>(d)));
}

}  // namespace vesko
