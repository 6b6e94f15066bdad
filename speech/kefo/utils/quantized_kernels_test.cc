/*
 * Checks the kernels bit for bit against naive uint32 sums, running each test once with the
 * baseline table and once with the wide one. The fixture selects the table before a test and
 * returns to the baseline afterwards. Inputs are pseudo-random bytes from fixed seeds, and the
 * sizes are chosen to reach both the block loops and the scalar remainders.
 */
#include "speech/kefo/utils/quantized_kernels.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace kefo {
namespace {

class QuantizedKernelsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Skips the wide run where the processor cannot execute it, rather than passing on baseline
    // results.
    if (!UseWideQuantizedKernelsForTesting(GetParam())) GTEST_SKIP() << "no AVX2";
  }
  // The selection outlives a test, so it is set back here, also after a skip.
  void TearDown() override { UseWideQuantizedKernelsForTesting(false); }
};

// Exact-size heap buffers, so that ASan sees any read or write past them.
template <typename T>
std::unique_ptr<T[]> RandomBytes(int64_t n, uint32_t seed) {
  // A fixed seed makes a failure repeatable. The cast keeps the low 8 bits of each draw, so all
  // byte values can occur.
  std::mt19937 rng(seed);
  std::unique_ptr<T[]> b(new T[n > 0 ? n : 0]);
  for (int64_t i = 0; i < n; ++i) b[i] = static_cast<T>(rng());
  return b;
}

// Converts and divides in the same order as the kernels, which is what allows ASSERT_EQ on floats
// without a tolerance.
float Expected(uint32_t sum, float scale) {
  return static_cast<float>(static_cast<int32_t>(sum)) / scale;
}

struct Offsets {
  int32_t m, v;
};
// Ordinary zero offsets, and offsets whose sums wrap many times over.
constexpr Offsets kOffsets[] = {{0, 0}, {-128, 37}, {0x7fffff00, -0x40000000}};
// Depths up to 17 have no full block of 32 and use only the tail code, while 2049 is 64 blocks
// plus one element. Among the lengths, 17 rows make four groups of four and one left over.
constexpr int kDepths[] = {1, 3, 15, 16, 17, 2049};
constexpr int kLengths[] = {1, 3, 17};
constexpr float kScale = 3.5f;

TEST_P(QuantizedKernelsTest, RowsDotVectorExact) {
  for (int depth : kDepths) {
    for (int height : kLengths) {
      for (int stride : {1, 4}) {
        auto m = RandomBytes<uint8_t>(int64_t{height} * depth, depth + height);
        auto v = RandomBytes<uint8_t>(depth, depth * 7);
        auto sm = RandomBytes<int8_t>(int64_t{height} * depth, depth + 3);
        auto sv = RandomBytes<int8_t>(depth, depth * 5);
        // The last write is at (height - 1) * stride, so the buffer ends right there: height 3
        // with stride 4 needs 9 floats.
        const int64_t out_size = int64_t{height - 1} * stride + 1;
        for (const Offsets& o : kOffsets) {
          std::unique_ptr<float[]> out(new float[out_size]);
          // The last offset pair has a v offset outside the 16-bit range, which sends the wide
          // kernel through its separate row sums; the other two pairs are widened into the vector.
          Uint8RowsDotVector(m.get(), height, depth, o.m, v.get(), o.v, kScale, out.get(),
                             stride);
          for (int i = 0; i < height; ++i) {
            uint32_t sum = 0;
            for (int k = 0; k < depth; ++k) {
              sum += (uint32_t(v[k]) + uint32_t(o.v)) * (uint32_t(m[i * depth + k]) + uint32_t(o.m));
            }
            ASSERT_EQ(out[i * stride], Expected(sum, kScale))
                << "depth " << depth << " height " << height << " offsets " << o.m;
          }
        }
        std::unique_ptr<float[]> out(new float[out_size]);
        Int8RowsDotVector(sm.get(), height, depth, sv.get(), kScale, out.get(), stride);
        for (int i = 0; i < height; ++i) {
          uint32_t sum = 0;
          for (int k = 0; k < depth; ++k) sum += uint32_t(sv[k] * sm[i * depth + k]);
          ASSERT_EQ(out[i * stride], Expected(sum, kScale)) << "depth " << depth;
        }
      }
    }
  }
}

TEST_P(QuantizedKernelsTest, VectorTimesRowsExact) {
  // len takes the depths (the block loop runs at 32 columns), n the lengths.
  for (int len : {1, 3, 15, 16, 17, 33, 2049}) {
    // n = 0 gives zero-length inputs, and the reference sum of 0 then expects 0 / scale in every
    // column.
    for (int n : {0, 1, 3, 17}) {
      for (int stride : {1, 4}) {
        auto m = RandomBytes<uint8_t>(int64_t{n} * len, len + n);
        auto v = RandomBytes<uint8_t>(n, len * 3 + 1);
        auto sm = RandomBytes<int8_t>(int64_t{n} * len, len + 2);
        auto sv = RandomBytes<int8_t>(n, len * 9);
        const int64_t out_size = int64_t{len - 1} * stride + 1;
        for (const Offsets& o : kOffsets) {
          std::unique_ptr<float[]> out(new float[out_size]);
          Uint8VectorTimesRows(v.get(), n, o.v, m.get(), len, o.m, kScale, out.get(), stride);
          for (int j = 0; j < len; ++j) {
            uint32_t sum = 0;
            for (int i = 0; i < n; ++i) {
              sum += (uint32_t(v[i]) + uint32_t(o.v)) * (uint32_t(m[i * len + j]) + uint32_t(o.m));
            }
            ASSERT_EQ(out[j * stride], Expected(sum, kScale)) << "len " << len << " n " << n;
          }
        }
        std::unique_ptr<float[]> out(new float[out_size]);
        Int8VectorTimesRows(sv.get(), n, sm.get(), len, kScale, out.get(), stride);
        for (int j = 0; j < len; ++j) {
          uint32_t sum = 0;
          for (int i = 0; i < n; ++i) sum += uint32_t(sv[i] * sm[i * len + j]);
          ASSERT_EQ(out[j * stride], Expected(sum, kScale)) << "len " << len << " n " << n;
        }
      }
    }
  }
}

TEST_P(QuantizedKernelsTest, VectorTimesNoRowsGivesZeroOverScale) {
  float out[3] = {7, 7, 7};
  uint8_t m[1] = {0};
  // The null vector is never read because n is 0. The offsets 5 and 9 must leave no trace, since
  // there is no element to add them to.
  Uint8VectorTimesRows(nullptr, 0, 5, m, 3, 9, 2.0f, out, 1);
  for (float o : out) EXPECT_EQ(o, 0.0f);
  float none[3] = {7, 7, 7};
  Uint8VectorTimesRows(nullptr, 0, 5, m, 3, 9, 0.0f, none, 1);
  for (float o : none) EXPECT_TRUE(std::isnan(o));  // 0 / 0.
}

// Every orientation of the matrix–matrix kernels against a naive sum.
TEST_P(QuantizedKernelsTest, MatrixMatrixAllOrientations) {
  // Three different sizes make a mixed-up dimension show as a wrong result. 19 outputs also leave
  // three rows after the groups of four.
  const int n_outputs = 19, n_rows = 5, depth = 21;
  for (bool rpo : {false, true}) {
    for (bool inputs_t : {false, true}) {
      for (bool result_t : {false, true}) {
        // The seed is the same for each orientation: the bytes stay, and only the way they are
        // indexed changes.
        auto w = RandomBytes<uint8_t>(n_outputs * depth, 1);
        auto x = RandomBytes<uint8_t>(n_rows * depth, 2);
        std::vector<float> out(n_outputs * n_rows), sout(n_outputs * n_rows);
        Uint8MatrixMatrix(rpo, w.get(), n_outputs, depth, -3, x.get(), n_rows, inputs_t, 11,
                          kScale, out.data(), result_t);
        Int8MatrixMatrix(rpo, reinterpret_cast<const int8_t*>(w.get()), n_outputs, depth,
                         reinterpret_cast<const int8_t*>(x.get()), n_rows, inputs_t, kScale,
                         sout.data(), result_t);
        for (int i = 0; i < n_rows; ++i) {
          for (int j = 0; j < n_outputs; ++j) {
            uint32_t sum = 0, ssum = 0;
            for (int k = 0; k < depth; ++k) {
              const uint8_t wk = rpo ? w[j * depth + k] : w[k * n_outputs + j];
              const uint8_t xk = inputs_t ? x[k * n_rows + i] : x[i * depth + k];
              // Subtracting 3 wraps for small bytes: wk = 1 gives 2^32 - 2, and times 11 that is
              // -22 modulo 2^32, as in the kernels.
              sum += (uint32_t(wk) - 3) * (uint32_t(xk) + 11);
              ssum += uint32_t(int8_t(wk) * int8_t(xk));
            }
            const int at = result_t ? j * n_rows + i : i * n_outputs + j;
            ASSERT_EQ(out[at], Expected(sum, kScale)) << rpo << inputs_t << result_t;
            ASSERT_EQ(sout[at], Expected(ssum, kScale)) << rpo << inputs_t << result_t;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, QuantizedKernelsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two runs, so a failure shows which table was in use.
                           return info.param ? "Wide" : "Baseline";
                         });

}  // namespace
}  // namespace kefo
