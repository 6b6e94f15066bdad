/*
 * Checks 8-bit quantization of single rows and of batches, then the matrix product computed on the
 * resulting codes. Row and batch tests pin hand-worked codes, ranges, rounding and fatal
 * preconditions. Product tests feed fixed-seed random codes through both routes, the own kernels
 * and gemmlowp, and compare them with a plain triple loop, with each other or with gemmlowp's
 * public entry called directly. A process-wide call counter shows which route ran, so counts are
 * compared as differences, and the switch that forces a route has to be reset before the next
 * test. The last test goes from floats through quantization and product and bounds the error.
 */
#include "speech/kefo/utils/quantization_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "gemmlowp/eight_bit_int_gemm/eight_bit_int_gemm.h"
#include "gtest/gtest.h"

namespace kefo {
namespace {

// The largest finite float and its negative: a range search starting here has min above max until
// the first value is taken in, which is the state a batch with no row in use reports.
constexpr float kStartMin = 3.4028235e38f;
constexpr float kStartMax = -3.4028235e38f;

TEST(QuantizeRowTest, ZeroRangeUsesMinusTenthAndDecodesNearMin) {
  const float row[3] = {0.5f, 0.5f, 0.5f};
  uint8_t q[3];
  QuantizeRow(row, 3, q, 1, 0.5f, 0.5f);
  // s = 255 / -0.1 = -2550, z = round(-1275) = -1275, q = -1275 + 1275.
  for (uint8_t b : q) EXPECT_EQ(b, 0);
  float back[3];
  // Decoding undoes the same offset: (0 + -1275) / -2550 = 0.5, so a constant row survives
  // although its range has no width.
  DequantizeRow(q, 3, back, 1, 0.5f, 0.5f);
  for (float b : back) EXPECT_NEAR(b, 0.5f, 1e-6);
  // A value away from min saturates towards the wrong end of the codes,
  // as the negative scale implies.
  const float other = 0.501f;
  // round(-2550 × 0.501) = round(-1277.55) = -1278, and -1278 + 1275 = -3, which clamps to code 0.
  QuantizeRow(&other, 1, q, 1, 0.5f, 0.5f);
  EXPECT_EQ(q[0], 0);
}

// Ranges of width 255 (type 1) or ±127 (type 2) make the scale exactly 1, so the expected codes
// show the rounding alone: 2.5 gives 3, where rounding half to even would give 2. The values 300,
// -4 and -1000 land outside the codes and must clamp rather than wrap, and NaN must give code 0
// for type 2.
TEST(QuantizeRowTest, RoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    int type;
    float min, max, x;
    int code;  // As unsigned (type 1) or signed (type 2) byte.
  };
  const Case cases[] = {
      {1, 0, 255, 2.5f, 3},     {1, -10, 245, -2.5f, 7},  // round(-2.5) = -3, +10.
      {1, 0, 255, 300, 255},    {1, 0, 255, -4, 0},
      {2, -127, 127, 2.5f, 3},  {2, -127, 127, -2.5f, -3},
      {2, -1, 1, -1000, -127},  {2, 0, 0, 0.75f, 1},  // m = 0: scale 1.
      {2, -1, 1, NAN, 0},
  };
  for (const Case& c : cases) {
    // Through the scalar length and the 8-lane length alike.
    for (int n : {1, 8, 11}) {
      std::vector<float> x(n, c.x);
      std::vector<uint8_t> q(n);
      QuantizeRow(x.data(), n, q.data(), c.type, c.min, c.max);
      for (uint8_t b : q) {
        // Type 2 stores signed codes in unsigned bytes: -127 is held as 129 and has to be read
        // back through int8_t before the comparison.
        const int code = c.type == 1 ? int(b) : int(int8_t(b));
        EXPECT_EQ(code, c.code) << "type " << c.type << " x " << c.x;
      }
    }
  }
}

// The outputs start with values that neither zeroing nor a real computation on these inputs would
// leave, so a write by a type other than 1 or 2 shows up. Each of the three entry points gets a
// different such type: 3, 0 and 7.
TEST(QuantizeRowTest, UnknownTypeLeavesOutputUntouched) {
  const float x[2] = {1, 2};
  uint8_t q[2] = {0xAB, 0xCD};
  float back[2] = {-7, -8};
  QuantizeRow(x, 2, q, 3, 0, 2);
  DequantizeRow(q, 2, back, 0, 0, 2);
  EXPECT_EQ(q[0], 0xAB);
  EXPECT_EQ(q[1], 0xCD);
  EXPECT_EQ(back[0], -7);
  float out[1] = {42};
  QuantizedMatrixProduct(true, false, false, 1, 1, 2, q, q, 0, 1, 0, 1, out, 7);
  EXPECT_EQ(out[0], 42);
}

TEST(DequantizeRowTest, BothTypes) {
  const uint8_t q[3] = {0, 128, 255};
  float out[3];
  // min -1, max 1: s = 127.5, z = round(-127.5) = -128.
  DequantizeRow(q, 3, out, 1, -1, 1);
  // The ends of the range do not come back exactly, because the offset -127.5 was rounded to -128:
  // code 0 decodes to about -1.0039 and code 255 to about 0.9961.
  EXPECT_FLOAT_EQ(out[0], -128 / 127.5f);
  EXPECT_FLOAT_EQ(out[2], 127 / 127.5f);
  const uint8_t s[3] = {uint8_t(int8_t(-127)), 0, 127};
  // Only the larger magnitude counts: m = max(0.5, 2) = 2, so code -127 decodes to -127 × 2 / 127
  // = -2, well below the min of -0.5 passed in.
  DequantizeRow(s, 3, out, 2, -0.5f, 2.0f);
  EXPECT_FLOAT_EQ(out[0], -2.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], 2.0f);
  // With m = 0 the decoding q × m / 127 yields zero for every code, with no division by the range.
  DequantizeRow(s, 3, out, 2, 0, 0);
  for (float o : out) EXPECT_EQ(o, 0.0f);
}

TEST(QuantizeBatchTest, InactiveRowsAreZeroAndDoNotWidenTheRange) {
  // Row 0 is {1, 2} and is the only one in use, so s = 255 and z = 255: 1 becomes 255 - 255 = 0
  // and 2 becomes 510 - 255 = 255. Had the other rows counted, the range would have been [-100,
  // 100].
  const float input[6] = {1, 2, 1.5f, 100, -100, 7};
  const int in_use[3] = {1, 0, 0};
  // The fill value makes a row that was skipped instead of zeroed visible; inactive rows must be
  // written too.
  std::vector<uint8_t> out(6, 0xAA);
  float min, max;
  QuantizeBatch(input, 6, 3, in_use, out.data(), &min, &max, 1, 100);
  EXPECT_EQ(min, 1.0f);
  EXPECT_EQ(max, 2.0f);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(out[i], 0) << i;

  const int none[3] = {0, 0, 0};
  std::fill(out.begin(), out.end(), 0xAA);
  // With no row in use the reported range stays inverted, min above max, so it must not be taken
  // for a real interval.
  QuantizeBatch(input, 6, 3, none, out.data(), &min, &max, 1, 100);
  EXPECT_EQ(min, kStartMin);
  EXPECT_EQ(max, kStartMax);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
}

TEST(QuantizeBatchTest, SymmetricZeroRangeZeroesEveryRow) {
  // The negative zero compares equal to 0.0f, so the range checks below hold whichever sign of
  // zero the search keeps.
  const float input[4] = {0, -0.0f, 0, 0};
  const int in_use[2] = {1, 0};
  std::vector<uint8_t> out(4, 0xAA);
  float min, max;
  QuantizeBatch(input, 4, 2, in_use, out.data(), &min, &max, 2, 100);
  EXPECT_EQ(min, 0.0f);
  EXPECT_EQ(max, 0.0f);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
}

TEST(QuantizeBatchTest, PercentileJustBelowHundredCanStillBeExact) {
  // Values whose deviations from their mean do not come back exactly when
  // the mean is added again, so the clipped path would show.
  std::vector<float> input;
  for (int i = 0; i < 64; ++i) input.push_back(0.1f * i + 0.037f * (i % 7));
  const int size = static_cast<int>(input.size());
  const int in_use[1] = {1};
  std::vector<uint8_t> out(size);
  float exact_min, exact_max;
  // At percentile 100 the count is (int)(100 × 64 / 100) = 64, equal to size, so this call takes
  // the exact branch and supplies the reference range.
  QuantizeBatch(input.data(), size, 1, in_use, out.data(), &exact_min, &exact_max, 1, 100);
  EXPECT_EQ(exact_min, *std::min_element(input.begin(), input.end()));
  EXPECT_EQ(exact_max, *std::max_element(input.begin(), input.end()));
  // The largest percentile below 100 whose count still rounds to size.
  float p = std::nextafter(100.0f, 0.0f);
  while (static_cast<int>(p * static_cast<float>(size) / 100.0f) != size) {
    p = std::nextafter(p, 101.0f);
  }
  ASSERT_LE(p, 100.0f);
  float min, max;
  QuantizeBatch(input.data(), size, 1, in_use, out.data(), &min, &max, 1, p);
  EXPECT_EQ(min, exact_min);
  EXPECT_EQ(max, exact_max);
}

// The mean of the 20 active values is exactly 10: nine pairs summing to 20 each, plus 30 and -10,
// give 200. All values are small integers, so the clipped bounds can be compared for equality. The
// kept counts, 8 and 18, are even; an odd count would split a tied pair and make the range depend
// on the sort order.
TEST(QuantizeBatchTest, PercentileNinetyWithTiesInMagnitude) {
  // Around 10: ±1 … ±9 (ties in every magnitude) and ±20; 90 % of 20 pairs
  // keeps the 18 nearest, so the range is 10 ± 9 whichever way ties sort.
  // The second row is not in use and must not count.
  std::vector<float> input;
  for (int k = 1; k <= 9; ++k) {
    input.push_back(10.0f + k);
    input.push_back(10.0f - k);
  }
  input.push_back(30.0f);
  input.push_back(-10.0f);
  std::vector<float> batch = input;
  // Pads with a second row of twenty values of 1000. If they counted, the mean would move from 10
  // to 505 and both bounds with it.
  batch.resize(40, 1000.0f);
  const int in_use[2] = {1, 0};
  std::vector<uint8_t> out(40);
  float min, max;
  QuantizeBatch(batch.data(), 40, 2, in_use, out.data(), &min, &max, 1, 40);
  // 40 % of the 40 floats is 16, not 40: the clipped path, over the 20
  // active pairs with k = (int)(40 × 20 / 100) = 8.
  EXPECT_EQ(min, 10.0f - 4.0f);
  EXPECT_EQ(max, 10.0f + 4.0f);
  QuantizeBatch(input.data(), 20, 1, in_use, out.data(), &min, &max, 1, 90);
  EXPECT_EQ(min, 1.0f);
  EXPECT_EQ(max, 19.0f);
}

// Each call breaks one condition and keeps the other arguments valid, so the expected message
// identifies the check that fired. The batch size of 0 has to be rejected before the remainder is
// taken, since size % 0 is undefined.
TEST(QuantizeBatchDeathTest, PreconditionsAreFatal) {
  const float x[4] = {};
  const int in_use[4] = {1, 1, 1, 1};
  uint8_t out[4];
  float min, max;
  EXPECT_DEATH(QuantizeBatch(x, 4, 0, in_use, out, &min, &max, 1, 100), "batch_size > 0");
  EXPECT_DEATH(QuantizeBatch(x, 3, 2, in_use, out, &min, &max, 1, 100),
               "size % batch_size == 0");
  EXPECT_DEATH(QuantizeBatch(x, 4, 2, in_use, out, &min, &max, 1, 0),
               "percentile_in_range > 0");
  EXPECT_DEATH(QuantizeBatch(x, 4, 2, in_use, out, &min, &max, 1, 101),
               "percentile_in_range <= 100");
}

// The product computed on the codes, as the own kernels must give it.
std::vector<float> NaiveProduct(bool rpo, int n_outputs, int n_rows, int depth,
                                const std::vector<uint8_t>& w, const std::vector<uint8_t>& x,
                                int32_t zw, int32_t zx, float scale) {
  std::vector<float> out(n_outputs * n_rows);
  for (int i = 0; i < n_rows; ++i) {
    for (int j = 0; j < n_outputs; ++j) {
      // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be undefined. Negative
      // offsets still work: code 3 with offset -170 becomes 2^32 - 167, and the conversion to
      // int32_t after the loop turns the total back into its signed value.
      uint32_t sum = 0;
      for (int k = 0; k < depth; ++k) {
        const uint8_t wk = rpo ? w[j * depth + k] : w[k * n_outputs + j];
        sum += (uint32_t(wk) + uint32_t(zw)) * (uint32_t(x[i * depth + k]) + uint32_t(zx));
      }
      out[i * n_outputs + j] = float(int32_t(sum)) / scale;
    }
  }
  return out;
}

// A fixed seed gives the same codes on every run, since the output sequence of mt19937 is set by
// the C++ standard. The cast keeps the low 8 bits, so the whole range 0 to 255 can occur.
std::vector<uint8_t> RandomCodes(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

class ProductRoutingTest : public ::testing::Test {
 protected:
  // The switch is global to the process. Resetting it here covers a test that returns early while
  // the own kernels are forced, which would otherwise reroute the tests after it.
  void TearDown() override { ForceOwnQuantizedKernelsForTesting(false); }
};

TEST_F(ProductRoutingTest, DepthFlagsAndTypeDecideTheRoute) {
  struct Case {
    bool rpo, inputs_t, result_t;
    int depth, type;
    bool gemmlowp;
  };
  // Depths 8 and 2048 are the inclusive ends of the gemmlowp range, with 7 and 2049 just outside.
  // Each later row starts from an accepted combination and changes one condition: weight layout,
  // transposed inputs, transposed result or type.
  const Case cases[] = {
      {true, false, false, 7, 1, false},    {true, false, false, 8, 1, true},
      {true, false, false, 2048, 1, true},  {true, false, false, 2049, 1, false},
      {false, false, false, 256, 1, false}, {true, true, false, 256, 1, false},
      {true, false, true, 256, 1, false},   {true, false, false, 256, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuantizedProductUsesGemmlowp(c.rpo, c.inputs_t, c.result_t, c.depth, c.type),
              c.gemmlowp)
        << c.depth;
    const int n_outputs = 3, n_rows = 2;
    const std::vector<uint8_t> w = RandomCodes(n_outputs * c.depth, 1);
    const std::vector<uint8_t> x = RandomCodes(n_rows * c.depth, 2);
    std::vector<float> out(n_outputs * n_rows);
    // The predicate above only predicts the route; the counter shows what the product really did.
    // Checking both keeps the two from drifting apart.
    const int64_t before = GemmlowpCallsForTesting();
    QuantizedMatrixProduct(c.rpo, c.inputs_t, c.result_t, n_outputs, n_rows, c.depth, w.data(),
                           x.data(), -1, 1, -2, 3, out.data(), c.type);
    EXPECT_EQ(GemmlowpCallsForTesting() - before, c.gemmlowp ? 1 : 0) << c.depth;
  }
}

TEST_F(ProductRoutingTest, OwnKernelsAreExactOnTheCodes) {
  for (bool rpo : {false, true}) {
    // Both depths lie outside 8 to 2048, so even weights with one row per output reach the own
    // kernels without the testing switch.
    for (int depth : {7, 2049}) {
      for (auto [n_outputs, n_rows] : {std::pair{1, 1}, std::pair{1, 4}, std::pair{9, 1},
                                       std::pair{9, 4}}) {
        const std::vector<uint8_t> w = RandomCodes(n_outputs * depth, depth);
        const std::vector<uint8_t> x = RandomCodes(n_rows * depth, depth + 1);
        std::vector<float> out(n_outputs * n_rows);
        // Weights over [-0.5, 0.25], inputs over [-2, 6].
        QuantizedMatrixProduct(rpo, false, false, n_outputs, n_rows, depth, w.data(), x.data(),
                               -0.5f, 0.25f, -2.0f, 6.0f, out.data(), 1);
        // Here sw = 340 and sx = 31.875, so the offsets are -170 and round(-63.75) = -64. A term
        // is at most 170 × 191 in magnitude, and 2049 of them stay near 66.5 million, inside
        // int32_t.
        const float sw = 255.0f / 0.75f, sx = 255.0f / 8.0f;
        const auto want = NaiveProduct(rpo, n_outputs, n_rows, depth, w, x,
                                       int32_t(std::round(sw * -0.5f)),
                                       int32_t(std::round(sx * -2.0f)), sw * sx);
        EXPECT_EQ(out, want) << rpo << " depth " << depth << " " << n_outputs << "x" << n_rows;
      }
    }
  }
}

TEST_F(ProductRoutingTest, GemmlowpAgreesWithOwnKernels) {
  for (int depth : {8, 256, 2048}) {
    for (int n_rows : {1, 4}) {
      const int n_outputs = 37;
      const std::vector<uint8_t> w = RandomCodes(n_outputs * depth, depth);
      const std::vector<uint8_t> x = RandomCodes(n_rows * depth, depth + n_rows);
      std::vector<float> gemm(n_outputs * n_rows), own(n_outputs * n_rows);
      const int64_t before = GemmlowpCallsForTesting();
      QuantizedMatrixProduct(true, false, false, n_outputs, n_rows, depth, w.data(), x.data(),
                             -0.3f, 0.7f, -1.5f, 2.5f, gemm.data(), 1);
      EXPECT_EQ(GemmlowpCallsForTesting(), before + 1);
      ForceOwnQuantizedKernelsForTesting(true);
      QuantizedMatrixProduct(true, false, false, n_outputs, n_rows, depth, w.data(), x.data(),
                             -0.3f, 0.7f, -1.5f, 2.5f, own.data(), 1);
      ForceOwnQuantizedKernelsForTesting(false);
      // An unchanged count proves that the forced product did not reach gemmlowp; without this the
      // comparison below could be gemmlowp against itself.
      EXPECT_EQ(GemmlowpCallsForTesting(), before + 1);
      for (size_t i = 0; i < own.size(); ++i) {
        // The two routes apply the scale through different float operations, so the tolerance is
        // relative, a few units in the last place. An exact zero from the own kernels requires an
        // exact zero from gemmlowp.
        EXPECT_NEAR(gemm[i], own[i], 1e-6 * std::fabs(own[i])) << depth << " " << i;
      }
    }
  }
}

// The gemmlowp route gives what gemmlowp's EightBitIntGemm entry gives for
// the same arguments, bit for bit, also with several threads multiplying at
// once on data of their own.
TEST_F(ProductRoutingTest, GemmlowpRouteKeepsEightBitIntGemmBits) {
  struct Shape {
    int n_outputs, n_rows, depth;
  };
  // Every depth stays within 8 to 2048, because the call count checked further down assumes that
  // all of these products go to gemmlowp.
  const Shape shapes[] = {{1, 1, 8},    {5, 1, 9},     {300, 1, 256}, {37, 3, 100},
                          {1, 16, 2048}, {64, 16, 33}, {768, 1, 2048},
                          {13, 1, 37},  {3072, 1, 256}, {29, 1, 1030}};
  struct Range {
    float w_min, w_max, x_min, x_max;
  };
  // The last range is zero wide on both sides (the -0.1 replacement): its
  // offsets of -1275 and -2550 make int32 offset terms that wrap from depth
  // 257 on.
  const Range ranges[] = {{-0.3f, 0.7f, -1.5f, 2.5f}, {0.5f, 0.5f, 1.0f, 1.0f}};
  // Holds one case with its operands and the reference result. The threads below share these
  // entries and only read them.
  struct Want {
    std::vector<uint8_t> w, x;
    Range range;
    Shape shape;
    std::vector<float> out;
  };
  std::vector<Want> wants;
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    for (const Range& range : ranges) {
      Want want{RandomCodes(shape.n_outputs * shape.depth, seed),
                RandomCodes(shape.n_rows * shape.depth, seed + 1), range, shape, {}};
      seed += 2;
      // The zero offsets and multiplier as the product derives them.
      auto derived = [](float min, float max, int32_t* zero) {
        float r = max - min;
        if (r == 0.0f) r = static_cast<float>(static_cast<double>(r) + -0.1);
        *zero = static_cast<int32_t>(std::round(static_cast<double>(255.0f / r * min)));
        return r;
      };
      int32_t zw, zx;
      const float rw = derived(range.w_min, range.w_max, &zw);
      const float rx = derived(range.x_min, range.x_max, &zx);
      want.out.resize(shape.n_outputs * shape.n_rows);
      // The inputs are the left operand and the weights the right one. gemmlowp's entry is
      // column-major by default, so the first flag marks input rows as contiguous, the second
      // leaves each output's weights as a column, and the third stores the result row by row. The
      // float multiplier is 1 / (sw × sx), for the first range (1 / 255) × (4 / 255).
      gemmlowp::eight_bit_int_gemm::EightBitIntGemm(
          true, false, true, shape.n_rows, shape.n_outputs, shape.depth, want.x.data(), zx,
          shape.depth, want.w.data(), zw, shape.depth, want.out.data(),
          (rw / 255.0f) * (rx / 255.0f), shape.n_outputs,
          gemmlowp::eight_bit_int_gemm::BitDepthSetting::A8B8);
      wants.push_back(std::move(want));
    }
  }
  // Captures the cases by reference, so the vector must neither grow nor go away while a thread
  // runs this; it is complete before the first call and the threads are joined inside the test.
  auto check = [&wants](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const Want& want : wants) {
        const Shape& s = want.shape;
        std::vector<float> out(want.out.size(), -1.0f);
        QuantizedMatrixProduct(true, false, false, s.n_outputs, s.n_rows, s.depth,
                               want.w.data(), want.x.data(), want.range.w_min,
                               want.range.w_max, want.range.x_min, want.range.x_max,
                               out.data(), 1);
        EXPECT_EQ(out, want.out) << s.n_outputs << "x" << s.n_rows << " depth " << s.depth;
        // The same on the weights packed once, as one product and row by row.
        const QuantizedWeights prepared(true, s.n_outputs, s.depth, want.w.data(),
                                        want.range.w_min, want.range.w_max, 1);
        std::fill(out.begin(), out.end(), -1.0f);
        prepared.Product(s.n_rows, want.x.data(), want.range.x_min, want.range.x_max, out.data());
        EXPECT_EQ(out, want.out) << "packed " << s.n_outputs << "x" << s.n_rows;
        // Giving every row the same range makes the per-row form comparable with the single
        // product.
        const std::vector<float> mins(s.n_rows, want.range.x_min), maxs(s.n_rows, want.range.x_max);
        std::fill(out.begin(), out.end(), -1.0f);
        prepared.ProductPerRow(s.n_rows, want.x.data(), mins.data(), maxs.data(), out.data());
        EXPECT_EQ(out, want.out) << "per row " << s.n_outputs << "x" << s.n_rows;
      }
    }
  };
  const int64_t before = GemmlowpCallsForTesting();
  check(1);
  // Three calls per case: the plain product, the prepared one and the per-row one. The last counts
  // once even for 16 rows, which shows that the rows were multiplied together.
  EXPECT_EQ(GemmlowpCallsForTesting() - before, 3 * static_cast<int64_t>(wants.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(check, 3);
  for (std::thread& t : threads) t.join();
  // One-vector products on both forms of their kernel.
  for (const bool wide : {false, true}) {
    // A false return means the requested form cannot be selected here, so its round is skipped.
    if (!UseWideGemmlowpKernelForTesting(wide)) continue;
    check(1);
  }
  // The fixture resets only the routing switch, so the kernel form is put back here for later
  // tests.
  UseWideGemmlowpKernelForTesting(true);
}

// Rows quantized over ranges of their own, multiplied at once, give each
// row's own product, on the gemmlowp route (depth 256) and off it (depth 7,
// weights one row per input element).
TEST_F(ProductRoutingTest, PerRowRangesGiveEachRowsOwnProduct) {
  // Each row needs an offset and scale of its own: the offsets are -96, -638 and -219. The middle
  // row has zero width and takes the -0.1 replacement, so its scale is negative among positive
  // ones.
  const float mins[3] = {-1.5f, 0.25f, -3.0f}, maxs[3] = {2.5f, 0.25f, 0.5f};
  for (const bool rpo : {true, false}) {
    for (const int depth : {7, 256}) {
      const int n_outputs = 29, n_rows = 3;
      const std::vector<uint8_t> w = RandomCodes(n_outputs * depth, depth + rpo);
      const std::vector<uint8_t> x = RandomCodes(n_rows * depth, depth + 2);
      const QuantizedWeights prepared(rpo, n_outputs, depth, w.data(), -0.3f, 0.7f, 1);
      std::vector<float> together(n_outputs * n_rows, -1.0f);
      prepared.ProductPerRow(n_rows, x.data(), mins, maxs, together.data());
      for (int i = 0; i < n_rows; ++i) {
        std::vector<float> alone(n_outputs, -1.0f);
        QuantizedMatrixProduct(rpo, false, false, n_outputs, 1, depth, w.data(),
                               x.data() + i * depth, -0.3f, 0.7f, mins[i], maxs[i], alone.data(),
                               1);
        // The reference is the unprepared product of one row over that row's range. Equality is
        // exact, so batching may not change even the last bit.
        EXPECT_EQ(std::vector<float>(together.begin() + i * n_outputs,
                                     together.begin() + (i + 1) * n_outputs),
                  alone)
            << rpo << " depth " << depth << " row " << i;
      }
    }
  }
}

// Quantize, multiply and compare with the float product: the error stays
// within what the two 8-bit steps imply.
TEST_F(ProductRoutingTest, SymmetricProductApproximatesFloat) {
  const int n_outputs = 5, n_rows = 3, depth = 40;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> wf(n_outputs * depth), xf(n_rows * depth);
  for (float& v : wf) v = d(rng);
  for (float& v : xf) v = 2 * d(rng);
  std::vector<uint8_t> wq(wf.size()), xq(xf.size());
  const int all[1] = {1};
  float wmin, wmax, xmin, xmax;
  // Passing the whole weight matrix as one row gives it a single range, which the product requires
  // of its weights.
  QuantizeBatch(wf.data(), wf.size(), 1, all, wq.data(), &wmin, &wmax, 2, 100);
  const int rows_in_use[3] = {1, 1, 1};
  QuantizeBatch(xf.data(), xf.size(), 3, rows_in_use, xq.data(), &xmin, &xmax, 2, 100);
  std::vector<float> out(n_outputs * n_rows);
  QuantizedMatrixProduct(true, false, false, n_outputs, n_rows, depth, wq.data(), xq.data(), wmin,
                         wmax, xmin, xmax, out.data(), 2);
  // The larger of -min and max equals max(|min|, |max|) whenever min <= max, so these are the
  // widths of one code step on each side.
  const float sw = std::max(-wmin, wmax) / 127, sx = std::max(-xmin, xmax) / 127;
  for (int i = 0; i < n_rows; ++i) {
    for (int j = 0; j < n_outputs; ++j) {
      float ref = 0, bound = 0;
      for (int k = 0; k < depth; ++k) {
        ref += wf[j * depth + k] * xf[i * depth + k];
        // Rounding moves a weight by at most sw / 2 and an input by at most sx / 2. Expanding (w +
        // a)(x + b) - wx gives a x + b w + a b, whose largest magnitudes are the three terms added
        // here. With steps near 1/127 and 2/127 a term adds at most about 0.016.
        bound += 0.5f * sw * std::fabs(xf[i * depth + k]) + 0.5f * sx * std::fabs(wf[j * depth + k]) +
                 0.25f * sw * sx;
      }
      EXPECT_NEAR(out[i * n_outputs + j], ref, bound);
    }
  }
}

}  // namespace
}  // namespace kefo
