#include "speech/portable/math/logadd.h"

#include <cmath>

#include "gtest/gtest.h"

namespace speech {
namespace {

TEST(LogAddTest, Floats) {
  EXPECT_FLOAT_EQ(LogAdd(-3.0f, -3.0f), -3.0f + std::log(2.0f));
  EXPECT_EQ(LogAdd(-1.0f, -30.0f), -1.0f);  // beyond 23.025851 apart
  EXPECT_EQ(LogAdd(-30.0f, -1.0f), -1.0f);
  EXPECT_EQ(LogAdd(-6e9f, -7e9f), -1e10f);
  EXPECT_FLOAT_EQ(LogAdd(0.0f, -1.0f),
                  static_cast<float>(std::log(1.0 + std::exp(-1.0))));
}

// Integer log-addition keeps the larger operand except on ties, where it
// adds ln 2 and truncates: +1 for negative operands, +0 for non-negative.
TEST(LogAddTest, IntegersBehaveLikeMax) {
  struct Case {
    int64_t a, b, result;
  };
  const Case cases[] = {
      {-5, -5, -4},   {5, 5, 5},          {0, 0, 0},
      {-5, -6, -5},   {-6, -5, -5},       {-1000, -3, -3},
      {-2147483648LL, -2147483648LL, -2147483647LL},
      {2147483648LL, -2147483647LL, 2147483648LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogAddInt(c.a, c.b), c.result) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace speech
