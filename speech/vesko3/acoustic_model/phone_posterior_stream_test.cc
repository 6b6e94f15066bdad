// The phone recognizer's posterior stream evaluates its exponential in
// single precision.
#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/posterior_stream.h"

namespace vesko {
namespace {

TEST(PhonePosteriorStreamTest, ExponentialInSinglePrecision) {
  PosteriorStream stream;
  stream.set_name("posterior");
  // Two states, the second d below the best: posteriors 1/(1+e) and
  // e/(1+e) with e = e^d in single precision. The sweep holds differences
  // whose single- and double-precision exponentials round apart.
  for (int i = 1; i <= 5000; ++i) {
    const float cost = i * 0.0001f;
    Frame scores, posterior;
    scores.channels[0] = {0.0f, cost};
    ASSERT_TRUE(stream.ComputePosterior(scores, &posterior).ok());
    const float e = std::exp(-cost);
    const float inverse = 1.0f / (1.0f + e);
    ASSERT_EQ(posterior.channels[0][0], inverse) << cost;
    ASSERT_EQ(posterior.channels[0][1], e * inverse) << cost;
  }
  // The cut-off stays a double-precision comparison.
  Frame scores, posterior;
  scores.channels[0] = {0.0f, 23.0f, 23.1f};
  ASSERT_TRUE(stream.ComputePosterior(scores, &posterior).ok());
  EXPECT_GT(posterior.channels[0][1], 0.0f);
  EXPECT_EQ(posterior.channels[0][2], 0.0f);
}

}  // namespace
}  // namespace vesko
