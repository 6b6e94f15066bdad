/*
 * Tests the diagonal-Gaussian distance and cost kernels in two ways. Hand-worked inputs pin exact
 * results for saturation, shifting, wrapping and vectors shorter than a block, under both kernel
 * sets where the machine has them. Random inputs then go through the wide kernels and the
 * reference kernels, and the two result streams are compared, floats by their bits. The active
 * kernel set is state shared by the tests, so whatever switches it first records the choice in
 * force and puts it back at the end.
 */
#include "speech/vesko3/acoustic_model/gauss_distance.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vesko {
namespace {

// Runs body under the reference kernels and, where available, the AVX2/FMA
// ones; restores the start-up choice afterwards.
template <typename Body>
void UnderBothKernels(const Body& body) {
  // Read before the first switch, since the calls below overwrite the choice. An ASSERT inside
  // body returns from body alone, so the restoring call at the end is still reached.
  const bool wide_at_start = GaussDistanceKernels::WideKernelsActive();
  ASSERT_TRUE(GaussDistanceKernels::UseWideKernelsForTesting(false));
  body();
  // A false return means the wide kernels cannot be used here; body has then run once, under the
  // reference kernels, and the test still counts.
  if (GaussDistanceKernels::UseWideKernelsForTesting(true)) body();
  GaussDistanceKernels::UseWideKernelsForTesting(wide_at_start);
}

// Comparing representations is stricter than comparing floats: 0.0f and -0.0f compare equal as
// floats but differ here, while a NaN matches a NaN with the same bits. memcpy reads the bytes
// without breaking the aliasing rules.
uint32_t Bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

TEST(GaussDistanceTest, FloatEdgeCases) {
  UnderBothKernels([] {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> zero(6, 0.0f), one(6, 1.0f);
    // One full block: 1 + 4 + 9 + 16 = 30. The sums are small integers that float holds exactly,
    // so exact equality is a fair demand whatever order the lanes are added in.
    EXPECT_EQ(DiagGaussDistanceFloat(a.data(), zero.data(), one.data(), 4), 30.0f);
    // The second block covers elements 2 … 5 with two lanes masked: 1 + 4 +
    // 9 + 16 + 25 + 36, elements 2 and 3 counted once.
    EXPECT_EQ(DiagGaussDistanceFloat(a.data(), zero.data(), one.data(), 6), 91.0f);
    // Shorter than a block: each element in its masked-block lane.
    for (int dim = 1; dim <= 3; ++dim) {
      // The copies hold exactly dim elements, so a load of a whole block would leave the array.
      // With precision 2, dim 3 expects 2 * (1 + 4 + 9) = 28.
      const std::vector<float> x(a.begin(), a.begin() + dim);
      const std::vector<float> b(dim, 0.0f), p(dim, 2.0f);
      float expected = 0;
      for (int k = 0; k < dim; ++k) expected += 2 * x[k] * x[k];
      EXPECT_EQ(DiagGaussDistanceFloat(x.data(), b.data(), p.data(), dim),
                expected)
          << dim;
    }
  });
}

TEST(GaussDistanceTest, Int8EdgeCases) {
  UnderBothKernels([] {
    // Nine elements serve both calls below: dim 8 ignores the last one, dim 9 needs it. The
    // difference is clamped to the int8 range before it is squared, which is why 255 becomes 127.
    const std::vector<int8_t> hi(9, 127), lo(9, -128), z(9, 0);
    const std::vector<uint16_t> one(9, 1);
    const std::vector<int32_t> no_shift(9, 0);
    // 127 - (-128) saturates to 127: 16129 per element, not 65025.
    EXPECT_EQ(DiagGaussDistanceInt8(hi.data(), lo.data(), one.data(),
                                    no_shift.data(), 8),
              8 * 16129);
    // dim 9: one full block and a masked block whose last lane counts.
    EXPECT_EQ(DiagGaussDistanceInt8(hi.data(), lo.data(), one.data(),
                                    no_shift.data(), 9),
              9 * 16129);
    // 3^2 * 5 = 45: a shift of -2 gives 11 (low bits dropped), +1 gives 90,
    // 32 or more either way gives 0.
    const std::vector<int8_t> three(8, 3);
    const std::vector<uint16_t> five(8, 5);
    // C++ leaves a shift by 32 or more undefined for a 32-bit value, so the zeros expected for 32,
    // -32 and 40 are a rule of the kernels, not of the language. INT32_MIN is listed because its
    // negation does not fit in int32, which matters to code that turns a negative shift into a
    // right-shift count. -31 is the largest right shift the language defines, and 45 >> 31 is 0 as
    // well.
    const struct {
      int32_t shift;
      int32_t per_element;
    } shifts[] = {{-2, 11}, {1, 90}, {0, 45}, {32, 0}, {-32, 0},
                  {-31, 0}, {INT32_MIN, 0}, {40, 0}};
    // The shift applies to each element before the sum. For -2 that gives 8 * 11 = 88, whereas
    // shifting the total would give 360 >> 2 = 90.
    for (const auto& s : shifts) {
      const std::vector<int32_t> shift(8, s.shift);
      EXPECT_EQ(DiagGaussDistanceInt8(three.data(), z.data(), five.data(),
                                      shift.data(), 8),
                8 * s.per_element)
          << s.shift;
    }
    // Sums wrap modulo 2^32: 8 * 2^29 = 2^32.
    const std::vector<uint16_t> big(8, 32768);
    // Before any shift an element contributes 16 * 16 * 32768 = 2^23. The three shifts below carry
    // it past 32 bits within one element, past 32 bits in the sum, and exactly onto the sign bit.
    // An accumulator that saturated would give INT32_MAX in the last case instead of INT32_MIN.
    const std::vector<int8_t> sixteen(8, 16);
    const std::vector<int32_t> left(8, 11);  // 256 * 2^15 * 2^11 = 2^34 -> 0
    EXPECT_EQ(DiagGaussDistanceInt8(sixteen.data(), z.data(), big.data(),
                                    left.data(), 8),
              0);
    const std::vector<int32_t> left6(8, 6);  // 2^29 each, 8 of them wrap to 0
    EXPECT_EQ(DiagGaussDistanceInt8(sixteen.data(), z.data(), big.data(),
                                    left6.data(), 8),
              0);
    const std::vector<int32_t> left5(8, 5);  // 2^28 each: 2^31 = INT32_MIN
    EXPECT_EQ(DiagGaussDistanceInt8(sixteen.data(), z.data(), big.data(),
                                    left5.data(), 8),
              INT32_MIN);
    // Shorter than a block.
    for (int dim = 1; dim <= 7; ++dim) {
      // As in the float test, the arrays end at dim, so a short vector has no spare elements to
      // load. Dim 7 expects 7 * 45 = 315.
      const std::vector<int8_t> x(three.begin(), three.begin() + dim);
      const std::vector<int8_t> b(dim, 0);
      const std::vector<uint16_t> p(dim, 5);
      const std::vector<int32_t> s(dim, 0);
      EXPECT_EQ(DiagGaussDistanceInt8(x.data(), b.data(), p.data(), s.data(), dim),
                45 * dim);
    }
  });
}

// Every dimension from 1 to 80 on random data, with arrays of exactly dim
// elements (AddressSanitizer sees any read past them): the AVX2/FMA kernels
// give the reference's bits, one Gaussian at a time and over frames.
TEST(GaussDistanceTest, WideKernelsMatchTheReferenceBitForBit) {
  // Saved before the availability check, because that check is itself a switch to the wide
  // kernels.
  const bool wide_at_start = GaussDistanceKernels::WideKernelsActive();
  if (!GaussDistanceKernels::UseWideKernelsForTesting(true)) {
    GTEST_SKIP() << "no AVX2/FMA here";
  }
  // The fixed seed repeats the same inputs on each run with a given standard library, so a failing
  // dimension can be reproduced.
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  // The standard does not allow int8_t as the type of uniform_int_distribution, so bytes are drawn
  // as int and narrowed by a cast where they are stored.
  std::uniform_int_distribution<int> byte(-128, 127);
  std::uniform_int_distribution<int> word(0, 65535);
  std::uniform_int_distribution<int> amount(-20, 3);
  for (int dim = 1; dim <= 80; ++dim) {
    SCOPED_TRACE(dim);
    // Up to 20 frames: groups of eight and a partial group.
    constexpr int kFrames = 20;
    // Each frame is its own allocation, and the frame kernels receive an array of pointers, so
    // nothing may assume that frame t + 1 follows frame t in memory.
    std::vector<std::vector<float>> frames(kFrames, std::vector<float>(dim));
    std::vector<std::vector<int8_t>> frames8(kFrames, std::vector<int8_t>(dim));
    // Seven components: the kernels' steps of two and four and a remainder.
    constexpr int kComps = 7;
    // Component parameters are stacked: component c starts at c * dim, so with dim 5 component 2
    // occupies elements 10 to 14. The shifts further down are one vector of dim entries shared by
    // the components.
    std::vector<float> mean(dim * kComps), prec(dim * kComps);
    std::vector<int8_t> means8(dim * kComps);
    std::vector<uint16_t> precs16(dim * kComps);
    for (int k = 0; k < dim * kComps; ++k) {
      mean[k] = normal(random);
      // The absolute value keeps precisions from going negative, so the float distances are sums
      // of non-negative terms.
      prec[k] = std::abs(normal(random));
      means8[k] = static_cast<int8_t>(byte(random));
      precs16[k] = static_cast<uint16_t>(word(random));
    }
    const std::vector<float> weights = {0.5f, -1.0f, 2.0f, 0.0f, 7.5f, -3.0f, 1.0f},
                             consts = {3, 4, 5, -6, 0, 1, 2};
    // INT32_MAX and INT32_MIN among the constants push integer costs over the edge of int32, so
    // wrapping is exercised at every dimension whatever the random data.
    const std::vector<int32_t> iweights = {5, -7, 9, 0, 11, -2, 4},
                               iconsts = {100, 2000, -3, 7, INT32_MAX, INT32_MIN, 0};
    std::vector<float> log_dets(kFrames);
    std::vector<int32_t> ilog_dets(kFrames);
    for (int t = 0; t < kFrames; ++t) {
      log_dets[t] = normal(random);
      ilog_dets[t] = byte(random);
    }
    std::vector<int8_t> mean8(dim);
    std::vector<uint16_t> prec16(dim);
    std::vector<int32_t> shift(dim);
    for (int k = 0; k < dim; ++k) {
      for (int t = 0; t < kFrames; ++t) {
        frames[t][k] = normal(random);
        frames8[t][k] = static_cast<int8_t>(byte(random));
      }
      mean8[k] = static_cast<int8_t>(byte(random));
      prec16[k] = static_cast<uint16_t>(word(random));
      // Even dimensions keep the drawn mix of -20 to 3, so left and right shifts can meet within
      // one vector. In odd dimensions elements 0, 5, 10 and so on get -40 and contribute nothing;
      // at dim 1 that is the sole element, so its int8 distances are 0.
      shift[k] = amount(random);
      // Odd dimensions only shift right (as the quantised models do), some
      // by 32 or more.
      if (dim % 2 == 1) shift[k] = k % 5 == 0 ? -40 : -std::abs(shift[k]);
    }
    // These pointers refer to the buffers inside frames and frames8, which must not be resized
    // from here on.
    std::vector<const float*> x(kFrames);
    std::vector<const int8_t*> x8(kFrames);
    for (int t = 0; t < kFrames; ++t) {
      x[t] = frames[t].data();
      x8[t] = frames8[t].data();
    }
    // Runs the whole workload under whichever kernels are active and appends the results in a
    // fixed order: batch gets the costs, then the item lists, then the frame distances, and batch8
    // the same without the lists. Two runs can be compared index by index because that order and
    // the inputs do not change; a new push_back also moves the offset used at the end of the loop.
    auto run = [&](std::vector<float>* single, std::vector<float>* batch,
                   std::vector<int32_t>* single8, std::vector<int32_t>* batch8) {
      // Costs of the components over 1 … 20 frames, and the best of them.
      for (int n = 1; n <= kFrames; ++n) {
        // The vector is both input and output: the kernel lowers the values it finds. Starting
        // frame 0 at 2 shows that an earlier, better value survives and is not overwritten by the
        // minimum of this call.
        std::vector<float> best(n, 1e20f);
        best[0] = 2.0f;  // a starting value that beats some costs
        DiagGaussMinCostsFloatFrames(x.data(), n, log_dets.data(), mean.data(),
                                     prec.data(), weights.data(), consts.data(),
                                     kComps, dim, best.data());
        std::vector<int32_t> ibest(n, 10000000);
        ibest[0] = 50;
        DiagGaussMinCostsInt8Frames(x8.data(), n, ilog_dets.data(), means8.data(),
                                    precs16.data(), shift.data(), iweights.data(),
                                    iconsts.data(), kComps, dim, ibest.data());
        // Results are grouped by component: component c at frame t is costs[c * n + t], so with n
        // = 5, component 2 at frame 3 is element 13. The stride is n, not kFrames.
        std::vector<float> costs(kComps * n);
        DiagGaussCostsFloatFrames(x.data(), n, log_dets.data(), mean.data(),
                                  prec.data(), weights.data(), consts.data(),
                                  kComps, dim, costs.data());
        std::vector<int32_t> icosts(kComps * n);
        DiagGaussCostsInt8Frames(x8.data(), n, ilog_dets.data(), means8.data(),
                                 precs16.data(), shift.data(), iweights.data(),
                                 iconsts.data(), kComps, dim, icosts.data());
        for (int c = 0; c < kComps; ++c) {
          for (int t = 0; t < n; ++t) {
            const float d = DiagGaussDistanceFloat(x[t], mean.data() + c * dim,
                                                   prec.data() + c * dim, dim);
            batch->push_back(costs[c * n + t]);
            // fma rounds once, where a separate multiply and add could round twice and change the
            // last bit. The grouping counts too: log determinant and weight are subtracted first
            // and the constant is added after, since float addition is not associative.
            EXPECT_EQ(Bits(costs[c * n + t]),
                      Bits(std::fma(0.5f, d, (-log_dets[t] - weights[c]) + consts[c])));
            // The minimum spans the seven components, so it is checked once per frame, not once
            // per component.
            if (c == kComps - 1) {
              float expect = t == 0 ? 2.0f : 1e20f;
              for (int k = 0; k < kComps; ++k) {
                expect = std::min(expect, costs[k * n + t]);
              }
              EXPECT_EQ(Bits(best[t]), Bits(expect)) << n << " " << t;
              int32_t iexpect = t == 0 ? 50 : 10000000;
              for (int k = 0; k < kComps; ++k) {
                iexpect = std::min(iexpect, icosts[k * n + t]);
              }
              EXPECT_EQ(ibest[t], iexpect) << n << " " << t;
            }
            const int32_t d8 = DiagGaussDistanceInt8(
                x8[t], means8.data() + c * dim, precs16.data() + c * dim,
                shift.data(), dim);
            batch8->push_back(icosts[c * n + t]);
            // Unsigned arithmetic wraps by definition, while signed overflow is undefined. The
            // distance is halved as a signed value before the cast, so a wrapped negative sum
            // keeps its sign. For component 4 with d8 = 40 and log determinant 0: 2147483647 + 20
            // - 11 wraps to -2147483640.
            EXPECT_EQ(icosts[c * n + t],
                      static_cast<int32_t>(static_cast<uint32_t>(iconsts[c]) +
                                           static_cast<uint32_t>(d8 >> 1) -
                                           static_cast<uint32_t>(ilog_dets[t]) -
                                           static_cast<uint32_t>(iweights[c])));
          }
        }
      }
      // Lists of (frame, component) items, repeats and any order, of 1 … 21
      // items.
      const std::vector<std::vector<int32_t>> lists = {
          {0}, {6, 2}, {0, 1, 2, 3, 4, 5, 6}, {1, 1, 3, 5, 0, 2, 4, 6, 6, 3, 2},
          {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6}};
      for (const std::vector<int32_t>& list : lists) {
        std::vector<int32_t> frame_of(list.size());
        // Item j pairs component list[j] with frame (5 * j + 3) % 20, which cycles through 3, 8,
        // 13 and 18. Longer lists therefore return to a frame, and neighbouring items use
        // different ones.
        for (size_t j = 0; j < list.size(); ++j) frame_of[j] = (5 * j + 3) % kFrames;
        std::vector<float> costs(list.size());
        DiagGaussCostsFloatItems(x.data(), log_dets.data(), frame_of.data(),
                                 list.data(), static_cast<int32_t>(list.size()),
                                 mean.data(), prec.data(), weights.data(),
                                 consts.data(), dim, costs.data());
        for (size_t j = 0; j < list.size(); ++j) {
          const int c = list[j];
          const int t = frame_of[j];
          const float d = DiagGaussDistanceFloat(x[t], mean.data() + c * dim,
                                                 prec.data() + c * dim, dim);
          EXPECT_EQ(Bits(costs[j]),
                    Bits(std::fma(0.5f, d, (-log_dets[t] - weights[c]) + consts[c])));
        }
        batch->insert(batch->end(), costs.begin(), costs.end());
      }
      // The single-frame values come from component 0 in the float case and from the separate
      // mean8 and prec16 in the int8 case, the same parameters as the frame calls below.
      for (int t = 0; t < kFrames; ++t) {
        single->push_back(
            DiagGaussDistanceFloat(x[t], mean.data(), prec.data(), dim));
        single8->push_back(DiagGaussDistanceInt8(
            x8[t], mean8.data(), prec16.data(), shift.data(), dim));
      }
      for (int n = 1; n <= kFrames; ++n) {
        std::vector<float> out(n);
        DiagGaussDistanceFloatFrames(x.data(), n, mean.data(), prec.data(), dim,
                                     out.data());
        batch->insert(batch->end(), out.begin(), out.end());
        std::vector<int32_t> out8(n);
        DiagGaussDistanceInt8Frames(x8.data(), n, mean8.data(), prec16.data(),
                                    shift.data(), dim, out8.data());
        batch8->insert(batch8->end(), out8.begin(), out8.end());
      }
    };
    std::vector<float> wide_single, wide_batch, ref_single, ref_batch;
    std::vector<int32_t> wide_single8, wide_batch8, ref_single8, ref_batch8;
    GaussDistanceKernels::UseWideKernelsForTesting(true);
    run(&wide_single, &wide_batch, &wide_single8, &wide_batch8);
    GaussDistanceKernels::UseWideKernelsForTesting(false);
    run(&ref_single, &ref_batch, &ref_single8, &ref_batch8);
    // Floats go through Bits one at a time because comparing the vectors directly would compare
    // float values; the integer vectors need no such step.
    for (size_t i = 0; i < ref_single.size(); ++i) {
      EXPECT_EQ(Bits(wide_single[i]), Bits(ref_single[i])) << i;
    }
    for (size_t i = 0; i < ref_batch.size(); ++i) {
      EXPECT_EQ(Bits(wide_batch[i]), Bits(ref_batch[i])) << i;
    }
    EXPECT_EQ(wide_single8, ref_single8);
    EXPECT_EQ(wide_batch8, ref_batch8);
    // The batch gives each frame its single-Gaussian value (after the
    // costs, 7 * 210 values, and the lists' 42).
    for (int n = 1, at = 7 * 210 + 42; n <= kFrames; at += n, ++n) {
      // For n frames the block starts at at: 1512 for n = 1, 1513 for n = 2, 1515 for n = 3.
      // Reading the reference run is enough, since the loops above tied the wide results to it.
      for (int t = 0; t < n; ++t) {
        EXPECT_EQ(Bits(ref_batch[at + t]), Bits(ref_single[t]));
      }
    }
  }
  // The last switch in the loop selected the reference kernels, so without this later tests would
  // inherit them.
  GaussDistanceKernels::UseWideKernelsForTesting(wide_at_start);
}

}  // namespace
}  // namespace vesko
