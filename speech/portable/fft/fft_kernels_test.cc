/*
 * Checks the FFT kernels mostly against a direct double-precision DFT on seeded random input, so a
 * wrong permutation, twiddle, sign or scale shows as a numeric mismatch. The reference takes the
 * sign of the exponent, -1 for forward and +1 for inverse, and the inverse's 1/N is passed
 * separately. Hand-worked small cases pin the table layouts and the kernels' own output order, and
 * rejected calls are checked through values that must stay as they were. The last test switches
 * the process-wide kernel choice and compares bits instead of using tolerances.
 */
#include "speech/portable/fft/fft_kernels.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using Complex = std::complex<double>;

std::vector<float> RandomValues(int32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(2 * static_cast<size_t>(size));
  for (float& v : values) v = dist(rng);
  return values;
}

// sum_n x[n] e^{sign 2 pi i nk/N} in double precision.
Complex Dft(const std::vector<float>& x, int32_t size, int32_t k, int sign) {
  Complex sum = 0.0;
  for (int32_t n = 0; n < size; ++n) {
    // Whole turns are dropped before the angle is formed, so cos and sin get an argument below 2
    // pi in magnitude and lose no precision to a large n * k. The product is taken in 64 bits.
    const int64_t phase = (static_cast<int64_t>(n) * k) % size;
    const double angle = sign * 2.0 * M_PI * static_cast<double>(phase) / size;
    sum += Complex(x[2 * n], x[2 * n + 1]) *
           Complex(std::cos(angle), std::sin(angle));
  }
  return sum;
}

// Bins to check against the direct DFT: all of them for small sizes, a
// spread sample for large ones.
std::vector<int32_t> BinsToCheck(int32_t size) {
  std::vector<int32_t> bins;
  // Above 1024 the step is odd for powers of two, so the sample meets every residue of k mod 4 and
  // with it each branch of the output order: size 8192 gives 8192 / 64 + 1 = 129, hence bins 0,
  // 129, 258, 387 and so on.
  const int32_t step = size <= 1024 ? 1 : size / 64 + 1;
  for (int32_t k = 0; k < size; k += step) bins.push_back(k);
  bins.push_back(size - 1);
  return bins;
}

void ExpectMatchesDft(const std::vector<float>& input,
                      const std::vector<float>& output, int32_t size,
                      int sign, double scale) {
  // Random inputs in [-1, 1]: the rounding error of a size-N transform
  // grows like log N times the rms output (sqrt N).
  const double tolerance = 4e-7 * std::sqrt(size) * (std::log2(size) + 1);
  for (int32_t k : BinsToCheck(size)) {
    const Complex expected = Dft(input, size, k, sign) * scale;
    EXPECT_NEAR(output[2 * k], expected.real(), tolerance)
        << "size " << size << " bin " << k;
    EXPECT_NEAR(output[2 * k + 1], expected.imag(), tolerance)
        << "size " << size << " bin " << k;
  }
}

TEST(FftKernelsTest, OrderTablesOfSmallSizes) {
  const int32_t* four = FftKernels::OrderTable(4);
  ASSERT_NE(four, nullptr);
  // With P_4 = (0, 2, 1, 3) for k = 0 to 3, entry i is P_4((4 - i) mod 4): entry 1 is P_4(3) = 3
  // and entry 3 is P_4(1) = 2.
  EXPECT_THAT(std::vector<int32_t>(four, four + 4), ElementsAre(0, 3, 1, 2));
  const int32_t* eight = FftKernels::OrderTable(8);
  ASSERT_NE(eight, nullptr);
  EXPECT_THAT(std::vector<int32_t>(eight, eight + 8),
              ElementsAre(0, 6, 3, 5, 1, 7, 2, 4));
  EXPECT_EQ(FftKernels::OrderTable(3), nullptr);
  EXPECT_EQ(FftKernels::OrderTable(16384), nullptr);
}

TEST(FftKernelsTest, TwiddleTablesHoldCosineAndSine) {
  const float* table16 = FftKernels::TwiddleTable(16);
  ASSERT_NE(table16, nullptr);
  // The pair for j = 0 is not stored, so pair j starts at index 2 * (j - 1): index 2 is cos(pi /
  // 4) and index 4 is cos(3 pi / 8), which equals sin(pi / 8).
  EXPECT_EQ(table16[0], static_cast<float>(std::cos(M_PI / 8)));
  EXPECT_EQ(table16[1], static_cast<float>(std::sin(M_PI / 8)));
  EXPECT_EQ(table16[2], static_cast<float>(M_SQRT1_2));
  EXPECT_EQ(table16[4], static_cast<float>(std::sin(M_PI / 8)));
  EXPECT_EQ(table16[5], static_cast<float>(std::cos(M_PI / 8)));
  EXPECT_EQ(FftKernels::TwiddleTable(4), nullptr);
}

TEST(FftKernelsTest, Butterfly4FollowsItsFormula) {
  // x = 1, 2i, 3, 4 + i.
  float x[8] = {1, 0, 0, 2, 3, 0, 4, 1};
  // The outputs are A + B, A - B, C + iD and C - iD; with iD = -1 - 4i the third is -3 - 4i. Small
  // integers keep the float arithmetic exact, so equality can be asked for.
  FftKernels::Butterfly4(x);
  // A = 4, B = 4 + 3i, C = -2, D = -4 + i.
  EXPECT_THAT(std::vector<float>(x, x + 8),
              ElementsAre(8, 3, 0, -3, -3, -4, -1, 4));
}

// The position P_N(k) of X+(k) after the butterflies, which the music
// detector relies on when it calls them directly.
int32_t OutputPosition(int32_t size, int32_t k) {
  if (size <= 2) return k;
  if (k % 2 == 0) return OutputPosition(size / 2, k / 2);
  const int32_t quarter = size / 4;
  if (k % 4 == 1) return size / 2 + OutputPosition(quarter, (k - 1) / 4);
  // The modulus matters for k = size - 1, where (k + 1) / 4 equals the quarter: size 8, k = 7
  // gives 6 + P_2(2 mod 2) = 6, while k = 3 gives 6 + P_2(1) = 7.
  return 3 * quarter + OutputPosition(quarter, ((k + 1) / 4) % quarter);
}

TEST(FftKernelsTest, ButterfliesLeavePositiveExponentTransformInKernelOrder) {
  for (int32_t size : {4, 8, 16}) {
    const std::vector<float> input = RandomValues(size, 7 + size);
    std::vector<float> data = input;
    if (size == 4) FftKernels::Butterfly4(data.data());
    if (size == 8) FftKernels::Butterfly8(data.data());
    if (size == 16) FftKernels::Butterfly16(data.data());
    for (int32_t k = 0; k < size; ++k) {
      const Complex expected = Dft(input, size, k, +1);
      const int32_t p = OutputPosition(size, k);
      EXPECT_NEAR(data[2 * p], expected.real(), 1e-5) << size << " " << k;
      EXPECT_NEAR(data[2 * p + 1], expected.imag(), 1e-5) << size << " " << k;
    }
  }
}

TEST(FftKernelsTest, SplitRadixMatchesDoubleDftForEverySize) {
  for (int32_t size = 2; size <= FftKernels::kMaxSplitRadixSize; size *= 2) {
    const std::vector<float> input = RandomValues(size, size);
    // The forward call destroys its input, so it works on a copy and the reference DFT still reads
    // the original.
    std::vector<float> data = input;
    std::vector<float> out(data.size());
    ASSERT_TRUE(FftKernels::SplitRadixForward(data.data(), size, out.data()));
    ExpectMatchesDft(input, out, size, -1, 1.0);

    std::vector<float> back(data.size());
    ASSERT_TRUE(FftKernels::SplitRadixInverse(input.data(), size, back.data()));
    ExpectMatchesDft(input, back, size, +1, 1.0 / size);
  }
}

TEST(FftKernelsTest, InverseUndoesForward) {
  // 16384 lies above kMaxSplitRadixSize, so it takes Transform through the radix-2 routine.
  for (int32_t size : {2, 16, 512, 8192, 16384}) {
    const std::vector<float> input = RandomValues(size, 99 + size);
    FftKernels::ComplexBuffer buffer(size), scratch(size);
    std::copy(input.begin(), input.end(), buffer.data());
    ASSERT_TRUE(FftKernels::Transform(&buffer, size, &scratch, false));
    ASSERT_TRUE(FftKernels::Transform(&buffer, size, &scratch, true));
    for (size_t i = 0; i < input.size(); ++i) {
      ASSERT_NEAR(buffer.data()[i], input[i], 2e-6) << size << " " << i;
    }
  }
}

TEST(FftKernelsTest, ImpulseAndConstantInputs) {
  for (int32_t size : {1, 2, 8, 64, 1024, 8192, 16384}) {
    FftKernels::ComplexBuffer impulse(size), scratch;
    impulse.re(0) = 1.0f;
    ASSERT_TRUE(FftKernels::Transform(&impulse, size, &scratch, false));
    FftKernels::ComplexBuffer constant(size);
    for (int32_t k = 0; k < size; ++k) constant.re(k) = 1.0f;
    ASSERT_TRUE(FftKernels::Transform(&constant, size, &scratch, false));
    for (int32_t k = 0; k < size; ++k) {
      ASSERT_EQ(impulse.re(k), 1.0f) << size << " " << k;
      ASSERT_EQ(impulse.im(k), 0.0f) << size << " " << k;
      if (k == 0) {
        ASSERT_EQ(constant.re(k), static_cast<float>(size));
      } else {
        // The radix-2 twiddle recurrence leaves a small residue.
        ASSERT_NEAR(constant.re(k), 0.0f, 1e-9 * size) << size << " " << k;
      }
      ASSERT_NEAR(constant.im(k), 0.0f, 1e-9 * size) << size << " " << k;
    }
  }
}

TEST(FftKernelsTest, RadixTwoMatchesDoubleDftAndSplitRadix) {
  for (int32_t size : {8192, 16384}) {
    const std::vector<float> input = RandomValues(size, 5);
    std::vector<float> forward = input;
    FftKernels::RadixTwoTransform(forward.data(), size, 1);
    // The sign given to RadixTwoTransform is opposite to the exponent's: 1 means forward, which
    // Dft computes with -1.
    ExpectMatchesDft(input, forward, size, -1, 1.0);
    std::vector<float> inverse = input;
    FftKernels::RadixTwoTransform(inverse.data(), size, -1);
    ExpectMatchesDft(input, inverse, size, +1, 1.0 / size);
    if (size == 8192) {
      std::vector<float> data = input, split(input.size());
      ASSERT_TRUE(FftKernels::SplitRadixForward(data.data(), size,
                                                split.data()));
      for (size_t i = 0; i < split.size(); ++i) {
        ASSERT_NEAR(forward[i], split[i], 2e-4) << i;
      }
    }
  }
}

TEST(FftKernelsTest, RejectsUnsupportedSizes) {
  // Both arrays are large enough for 16384, so accepting that size by mistake would fail the test
  // rather than run past the end.
  std::vector<float> data(2 * 16384, 1.0f), out(2 * 16384, 7.0f);
  for (int32_t size : {0, 1, 3, 12, 16384, -8}) {
    EXPECT_FALSE(FftKernels::SplitRadixForward(data.data(), size, out.data()));
    EXPECT_FALSE(FftKernels::SplitRadixInverse(data.data(), size, out.data()));
  }
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(data[0], 1.0f);

  FftKernels::ComplexBuffer buffer(4), scratch;
  // The buffer is smaller than 6, so the refusal comes from 6 not being a power of two rather than
  // from an oversized buffer.
  EXPECT_FALSE(FftKernels::Transform(&buffer, 6, &scratch, false));
}

TEST(FftKernelsTest, LargerBufferIsLeftUntransformed) {
  FftKernels::ComplexBuffer buffer(16), scratch;
  buffer.re(0) = 1.0f;
  buffer.re(3) = 2.0f;
  EXPECT_FALSE(FftKernels::Transform(&buffer, 8, &scratch, false));
  EXPECT_FALSE(FftKernels::Transform(&buffer, 8, &scratch, true));
  EXPECT_EQ(buffer.re(0), 1.0f);
  EXPECT_EQ(buffer.re(3), 2.0f);
  EXPECT_EQ(buffer.re(1), 0.0f);
}

TEST(FftKernelsTest, ComplexBufferGrowsWithZerosAndNeverShrinks) {
  FftKernels::ComplexBuffer buffer(2);
  buffer.re(1) = 3.0f;
  buffer.Grow(4);
  EXPECT_EQ(buffer.size(), 4);
  EXPECT_EQ(buffer.re(1), 3.0f);
  EXPECT_EQ(buffer.re(3), 0.0f);
  EXPECT_EQ(buffer.im(3), 0.0f);
  buffer.Grow(1);
  EXPECT_EQ(buffer.size(), 4);
}

// Comparing bit patterns also tells 0 from -0, which float equality treats as equal. memcpy reads
// them without breaking the aliasing rules.
uint32_t Bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

// Both kernel variants against the defining loops: one fused multiply-add
// per term in increasing order, so any reordering shows in the bits. Row
// counts around the vector width, with and without the lifter; nothing is
// written past the last row.
TEST(FftKernelsTest, MultiplyColumnsAndAddSquaresKeepTheirOrder) {
  for (bool wide : {false, true}) {
    if (!FftKernels::UseWideKernelsForTesting(wide)) continue;
    for (int32_t rows : {1, 5, 8, 9, 12, 16, 17, 24, 31}) {
      for (int32_t cols : {1, 25}) {
        // Rounds rows up to a multiple of 8, as MultiplyColumns requires: 9 rows give stride 16,
        // and 8 stay 8.
        const int32_t stride = (rows + 7) / 8 * 8;
        std::vector<float> columns = RandomValues(stride * cols, rows);
        const std::vector<float> x = RandomValues(cols, 7);
        const std::vector<float> lifter = RandomValues(rows, 8);
        for (bool liftered : {false, true}) {
          // One extra slot holds a marker that a full-width store for the last rows would
          // overwrite.
          std::vector<float> y(rows + 1, 123.0f);
          FftKernels::MultiplyColumns(columns.data(), stride, rows, cols,
                                      x.data(),
                                      liftered ? lifter.data() : nullptr,
                                      y.data());
          for (int32_t k = 0; k < rows; ++k) {
            float sum = 0.0f;
            for (int32_t j = 0; j < cols; ++j) {
              // std::fma rounds once; a separate product and sum would round twice and could
              // differ in the last bit.
              sum = std::fma(columns[j * stride + k], x[j], sum);
            }
            if (liftered) sum *= lifter[k];
            EXPECT_EQ(Bits(y[k]), Bits(sum))
                << (wide ? "wide" : "baseline") << " rows " << rows
                << " cols " << cols << " k " << k;
          }
          EXPECT_EQ(y[rows], 123.0f);
        }
      }
    }
    const std::vector<float> samples = RandomValues(401, 9);
    // 401 pairs are 802 floats, enough for n = 801. The odd counts are no multiple of a vector
    // width, and n = 0 must return the starting value.
    for (int32_t n : {0, 1, 400, 801}) {
      float e = 1.0f;
      for (int32_t i = 0; i < n; ++i) e = std::fma(samples[i], samples[i], e);
      EXPECT_EQ(Bits(FftKernels::AddSquares(1.0f, samples.data(), n)), Bits(e))
          << (wide ? "wide" : "baseline") << " n " << n;
    }
  }
  // The choice outlives this test, so the wide kernels are left selected, where available, for
  // whatever runs next.
  FftKernels::UseWideKernelsForTesting(true);
}

}  // namespace
}  // namespace vesko
