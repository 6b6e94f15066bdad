/*
 * Checks SmoothCosts against costs worked out separately, first over a table covering both input
 * kinds, then for large logits and fatal arguments. The table's expected values come from Softmax
 * and Costs below or are written out by hand.
 */
#include "speech/decoder2/contrib/dual/kefo/smoothed_costs.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace speech_decoder {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Exponentiates without subtracting the maximum, unlike the code under test, so it suits only
// small logits such as those in the table.
std::vector<float> Softmax(const std::vector<float>& x, float t) {
  double sum = 0;
  for (float v : x) sum += std::exp(v / t);
  std::vector<float> p;
  for (float v : x) p.push_back(static_cast<float>(std::exp(v / t) / sum));
  return p;
}

std::vector<float> Costs(const std::vector<float>& p, float scale) {
  std::vector<float> c;
  for (float v : p) c.push_back(-std::log(v) * scale);
  return c;
}

struct Case {
  const char* name;
  bool from_logits;
  std::vector<float> input;
  float temperature;
  float scale;
  std::vector<float> expected;
};

TEST(SmoothCostsTest, Table) {
  const std::vector<float> logits = {1.0f, 3.0f, 0.5f};
  const Case cases[] = {
      {"softmax at 1", true, logits, 1, 1, Costs(Softmax(logits, 1), 1)},
      {"softmax at 2, scaled", true, logits, 2, 0.5f, Costs(Softmax(logits, 2), 0.5f)},
      // Probabilities raised to 1/T = 2 and renormalised: 0.04, 0.36 of 0.4.
      {"pow path", false, {0.2f, 0.6f}, 0.5f, 1, Costs({0.1f, 0.9f}, 1)},
      {"probabilities at 1 stay as they are", false, {0.2f, 0.3f}, 1, 1, Costs({0.2f, 0.3f}, 1)},
      {"limit at 0", true, {2.0f, 5.0f, 5.0f}, 0, 1, {kInf, 0.0f, kInf}},
  };
  for (const Case& c : cases) {
    // SmoothCosts overwrites its input, so each case works on a copy.
    std::vector<float> costs = c.input;
    SmoothCosts(c.from_logits, &costs, c.temperature, c.scale);
    ASSERT_EQ(costs.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < costs.size(); ++i) {
      // The difference of two infinities is NaN, which is within no tolerance, so infinite costs
      // are compared for equality.
      if (std::isinf(c.expected[i])) {
        EXPECT_EQ(costs[i], c.expected[i]) << c.name << " " << i;
      } else {
        EXPECT_NEAR(costs[i], c.expected[i], 1e-5) << c.name << " " << i;
      }
    }
  }
}

TEST(SmoothCostsTest, TiesKeepEqualCostsAndLargeLogitsStayFinite) {
  std::vector<float> costs = {1000.0f, 1000.0f, -1000.0f};
  SmoothCosts(true, &costs, 1, 1);
  // The two equal logits get probability 1/2 each, and -ln(1/2) = ln 2, about 0.693. The third is
  // exp(-2000), which underflows to 0 and so costs infinity.
  EXPECT_NEAR(costs[0], std::log(2.0f), 1e-6);
  EXPECT_EQ(costs[0], costs[1]);
  EXPECT_EQ(costs[2], kInf);
}

TEST(SmoothCostsDeathTest, NegativeTemperatureAndMissingVectorAreFatal) {
  // The vector must not be empty: an empty one returns before the temperature is checked.
  std::vector<float> costs = {1.0f};
  EXPECT_DEATH(SmoothCosts(true, &costs, -1, 1), "temperature >= 0");
  EXPECT_DEATH(SmoothCosts(true, nullptr, 1, 1), "costs != nullptr");
}

}  // namespace
}  // namespace speech_decoder
