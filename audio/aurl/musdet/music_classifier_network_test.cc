/*
 * Compares the float network with a slow double-precision version built from plain loops, then
 * pins the normalization, the sigmoid's limits and the verdict on tones and noise. ReferenceLogit
 * chains the Reference functions in layer order and takes only the weight tables and the patch
 * size from the tested code, so a slip in the network's patch matrices or buffer reuse shows up as
 * a different logit. The last test starts from audio, which PatchOf turns into a patch.
 */
#include "audio/aurl/musdet/music_classifier_network.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/aurl/common/power_spectrogram.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "gtest/gtest.h"

namespace audio_aurl {
namespace {

// The network written out from its layer list in double precision, as
// directly as possible: tensors [H][W][C], same-size convolutions with
// (k - 1) / 2 rows and columns of zeros before, pools rounding down.
struct Tensor {
  int h, w, c;
  std::vector<double> v;
  Tensor(int h, int w, int c) : h(h), w(w), c(c), v(static_cast<size_t>(h) * w * c, 0.0) {}
  double& at(int i, int j, int k) { return v[(static_cast<size_t>(i) * w + j) * c + k]; }
  // Positions outside the height or width read as 0, which is the convolution's zero border; at
  // has no such check.
  double get(int i, int j, int k) const {
    if (i < 0 || i >= h || j < 0 || j >= w) return 0.0;
    return v[(static_cast<size_t>(i) * w + j) * c + k];
  }
};

// A 3x3 filter reads rows i - 1 to i + 1; a 2x2 one has (2 - 1) / 2 = 0 rows before and reads i
// and i + 1, so its zeros fall only past the last row and column. Filters are stored with the
// output channel varying fastest.
Tensor ReferenceConv(const Tensor& in, int kh, int kw, int cout, const float* filter,
                     const float* bias) {
  Tensor out(in.h, in.w, cout);
  for (int i = 0; i < in.h; ++i)
    for (int j = 0; j < in.w; ++j)
      for (int co = 0; co < cout; ++co) {
        double sum = bias[co];
        for (int dy = 0; dy < kh; ++dy)
          for (int dx = 0; dx < kw; ++dx)
            for (int ci = 0; ci < in.c; ++ci)
              sum += in.get(i - (kh - 1) / 2 + dy, j - (kw - 1) / 2 + dx, ci) *
                     filter[((dy * kw + dx) * in.c + ci) * cout + co];
        out.at(i, j, co) = std::max(sum, 0.0);
      }
  return out;
}

Tensor ReferencePool(const Tensor& in) {
  // Integer halves drop an odd last column: width 127 gives 63, so column 126 is never read.
  Tensor out(in.h / 2, in.w / 2, in.c);
  for (int i = 0; i < out.h; ++i)
    for (int j = 0; j < out.w; ++j)
      for (int k = 0; k < in.c; ++k)
        out.at(i, j, k) = std::max(std::max(in.get(2 * i, 2 * j, k), in.get(2 * i, 2 * j + 1, k)),
                                   std::max(in.get(2 * i + 1, 2 * j, k),
                                            in.get(2 * i + 1, 2 * j + 1, k)));
  return out;
}

std::vector<double> ReferenceDense(const std::vector<double>& x, int out, const float* weights,
                                   const float* bias, bool relu) {
  std::vector<double> y(out);
  for (int o = 0; o < out; ++o) {
    double sum = bias[o];
    for (size_t k = 0; k < x.size(); ++k) sum += x[k] * weights[k * out + o];
    y[o] = relu ? std::max(sum, 0.0) : sum;
  }
  return y;
}

double ReferenceLogit(const std::vector<float>& patch, const MusicClassifierWeights& w) {
  Tensor z(16, 254, 1);
  double sum = 0.0, sum_squares = 0.0;
  for (int i = 0; i < kMusicPatchSize; ++i) {
    const double y = std::log(static_cast<double>(patch[i]) + 0.01);
    z.v[i] = y;
    sum += y;
    sum_squares += y * y;
  }
  // The divisor has to be the network's 4080 although 4064 values are summed; 4064 would shift
  // mean and variance away from what is tested.
  const double mean = sum / 4080.0;
  const double variance = std::max(0.01, sum_squares / 4080.0 - mean * mean);
  for (double& v : z.v) v = (v - mean) / std::sqrt(variance);
  // Shapes after each pool: 8x127x8, 4x63x16, 2x31x32, 1x15x64. The last convolution has no pool
  // and gives 1x15x32, the 480 dense inputs.
  Tensor t = ReferencePool(ReferenceConv(z, 3, 3, 8, w.conv1_filter, w.conv1_bias));
  t = ReferencePool(ReferenceConv(t, 3, 3, 16, w.conv2_filter, w.conv2_bias));
  t = ReferencePool(ReferenceConv(t, 3, 3, 32, w.conv3_filter, w.conv3_bias));
  t = ReferencePool(ReferenceConv(t, 2, 2, 64, w.conv4_filter, w.conv4_bias));
  t = ReferenceConv(t, 2, 2, 32, w.conv5_filter, w.conv5_bias);
  EXPECT_EQ(t.v.size(), 480u);
  std::vector<double> h = ReferenceDense(t.v, 8, w.dense1_weights, w.dense1_bias, true);
  h = ReferenceDense(h, 8, w.dense2_weights, w.dense2_bias, true);
  return ReferenceDense(h, 1, w.dense3_weights, w.dense3_bias, false)[0];
}

// Magnitude-like values spread over about three decades.
std::vector<float> RandomPatch(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> patch(kMusicPatchSize);
  for (float& v : patch) v = std::exp(dist(rng));
  return patch;
}

TEST(MusicClassifierNetworkTest, MatchesDoublePrecisionReference) {
  // Shared by all seeds and by both evaluations of each, so leftovers in its buffers must not
  // reach a result.
  MusicClassifierArena arena;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::unique_ptr<MusicClassifierWeights> weights = testing::RandomMusicTables(seed);
    const std::vector<float> patch = RandomPatch(100 + seed);
    const std::vector<float> copy = patch;
    const double expected = ReferenceLogit(patch, *weights);
    // A logit near 0 would shrink the relative tolerance below to almost nothing; at 0.05 it is
    // still 5e-6.
    ASSERT_GT(std::fabs(expected), 0.05) << "the random network should not be dead";
    const float logit = MusicClassifierLogit(patch.data(), *weights, &arena);
    EXPECT_NEAR(logit, expected, 1e-4 * std::fabs(expected));
    float output = -1.0f;
    MusicClassifierNetwork(patch.data(), &output, *weights, &arena);
    EXPECT_EQ(output, MusicSigmoid(logit));
    EXPECT_EQ(patch, copy) << "the input must not change";
  }
}

TEST(MusicClassifierNetworkTest, NormalizationOfConstantPatches) {
  std::vector<float> patch(kMusicPatchSize, 0.0f), z(kMusicPatchSize);
  NormalizeMusicPatch(patch.data(), z.data());
  // y is ln 0.01 = -4.605 everywhere. Dividing by 4080 leaves y - mean = y * 16 / 4080 = -0.01806
  // and a variance of about 0.0828, above the floor, hence -0.01806 / 0.2878 = -0.0627.
  for (float v : z) ASSERT_NEAR(v, -0.06274f, 2e-4);
  // |ln(v + 0.01)| < 1.6: the variance floor applies.
  for (float v : {0.25f, 1.0f, 2.0f, 4.5f}) {
    SCOPED_TRACE(v);
    std::fill(patch.begin(), patch.end(), v);
    NormalizeMusicPatch(patch.data(), z.data());
    const double y = std::log(v + 0.01);
    // The same remainder y * 16 / 4080, now times 1 / sqrt(0.01) = 10.
    for (float value : z) ASSERT_NEAR(value, y * 16 / 4080 * 10, 1e-2 * std::fabs(y * 16 / 4080 * 10));
  }
}

TEST(MusicClassifierNetworkTest, SigmoidSaturatesAndClamps) {
  EXPECT_EQ(MusicSigmoid(0.0f), 0.5f);
  // e^-16, about 1.1e-7, still moves 1 + e^-v to the next float; e^-17.5, about 2.5e-8, is under
  // half a step and is lost.
  EXPECT_LT(MusicSigmoid(16.0f), 1.0f);
  EXPECT_EQ(MusicSigmoid(17.5f), 1.0f);
  EXPECT_EQ(MusicSigmoid(1e30f), 1.0f);
  // The clamp holds e^88.376, about 2.4e38, below the largest float. The result, near 4e-39, is
  // subnormal, so this fails where such values are flushed to zero.
  EXPECT_GT(MusicSigmoid(-1e30f), 0.0f);
  EXPECT_NEAR(MusicSigmoid(-2.0f), 1.0 / (1.0 + std::exp(2.0)), 1e-7);

  // All-zero tables (the placeholder) score every patch 0.5; a last bias
  // above 17 gives exactly 1.
  auto weights = std::make_unique<MusicClassifierWeights>();
  MusicClassifierArena arena;
  const std::vector<float> patch = RandomPatch(5);
  float output = -1.0f;
  MusicClassifierNetwork(patch.data(), &output, *weights, &arena);
  EXPECT_EQ(output, 0.5f);
  // With zero weights nothing but this bias reaches the logit.
  weights->dense3_bias[0] = 17.5f;
  MusicClassifierNetwork(patch.data(), &output, *weights, &arena);
  EXPECT_EQ(output, 1.0f);
}

// The first 16 frames at 8 kHz (window 512, hop 256), bins 1 … 254.
std::vector<float> PatchOf(const std::vector<float>& audio) {
  PowerSpectrogram spectrogram(4352, 512, 256, 512);
  EXPECT_EQ(spectrogram.ComputeSpectrogram(audio.data(), 4352), 16);
  std::vector<float> patch;
  for (int t = 0; t < 16; ++t) {
    const float* row = spectrogram.magnitudes(t);
    patch.insert(patch.end(), row + 1, row + 255);
  }
  return patch;
}

TEST(MusicClassifierNetworkTest, SpectralPeakTablesTellTonesFromNoise) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  MusicClassifierArena arena;
  const MusicClassifierWeights& tables = testing::SpectralPeakMusicTables();
  // Bins are 15.625 Hz apart: 1000 and 2500 Hz fall on bins 64 and 160, while 440 Hz lies between
  // bins 28 and 29.
  for (double hz : {440.0, 1000.0, 2500.0}) {
    std::vector<float> audio(4352);
    for (int n = 0; n < 4352; ++n) audio[n] = 0.3f * std::sin(2 * M_PI * hz * n / 8000);
    // The starting values, 0 here and 1 in the noise loop, fail their checks if the network writes
    // nothing.
    float score = 0.0f;
    MusicClassifierNetwork(PatchOf(audio).data(), &score, tables, &arena);
    EXPECT_GT(score, 0.9f) << hz << " Hz";
  }
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<float> audio(4352);
    for (float& v : audio) v = noise(rng);
    float score = 1.0f;
    MusicClassifierNetwork(PatchOf(audio).data(), &score, tables, &arena);
    EXPECT_LT(score, 0.2f) << "noise " << trial;
  }
}

}  // namespace
}  // namespace audio_aurl
