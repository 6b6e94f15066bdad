/*
 * Builds two kinds of classifier tables for tests: random ones from a seed, and a sparse set in
 * which a single path leads through channel 0. The random tables share one generator, so each
 * table's values depend on how many were drawn before it. The sparse set is built once and shared
 * by reference.
 */
#include "audio/aurl/musdet/testing/music_test_tables.h"

#include <cmath>
#include <random>

namespace audio_aurl {
namespace testing {
namespace {

template <size_t N>
void Fill(std::mt19937* rng, float (&table)[N], float low, float high) {
  // The standard leaves this distribution's algorithm to the library, so equal seeds promise equal
  // tables only with the same standard library.
  std::uniform_real_distribution<float> dist(low, high);
  for (float& v : table) v = dist(*rng);
}

template <size_t N>
void FillWeights(std::mt19937* rng, float (&table)[N], int fan_in) {
  // A uniform value in +-limit has variance limit * limit / 3 = 2 / fan_in, the usual scaling for
  // ReLU layers. Fan-in 72 gives a limit of about 0.29.
  const float limit = std::sqrt(6.0f / fan_in);
  Fill(rng, table, -limit, limit);
}

MusicClassifierWeights* MakeSpectralPeak() {
  auto* w = new MusicClassifierWeights{};
  // Filter index ((dy * kw + dx) * cin + ci) * cout + co; the centre of a
  // 3x3 filter is dy = dx = 1, that of a 2x2 filter dy = dx = 0.
  w->conv1_filter[((1 * 3 + 1) * 1 + 0) * 8 + 0] = 1.0f;
  // A centre value of 5 leaves 5 - 3 = 2; one below 3 goes negative, and the ReLU makes it 0.
  w->conv1_bias[0] = -kSpectralPeakThreshold;
  w->conv2_filter[((1 * 3 + 1) * 8 + 0) * 16 + 0] = 1.0f;
  w->conv3_filter[((1 * 3 + 1) * 16 + 0) * 32 + 0] = 1.0f;
  w->conv4_filter[0] = 1.0f;
  w->conv5_filter[0] = 1.0f;
  for (int column = 0; column < 15; ++column) {
    // Each column holds 32 channels, so channel 0 of column 14 is input 448 and its weight to
    // output 0 has index 3584.
    w->dense1_weights[(column * 32 + 0) * 8 + 0] = 1.0f;
  }
  w->dense2_weights[0] = 1.0f;
  w->dense3_weights[0] = kSpectralPeakGain;
  w->dense3_bias[0] = kSpectralPeakBias;
  return w;
}

}  // namespace

std::unique_ptr<MusicClassifierWeights> RandomMusicTables(uint32_t seed) {
  std::mt19937 rng(seed);
  auto w = std::make_unique<MusicClassifierWeights>();
  // Fan-in is kh * kw * cin for a filter, here 3 * 3 * 1 = 9, and the input count for a dense
  // layer. Reordering these calls changes the tables of every seed.
  FillWeights(&rng, w->conv1_filter, 9);
  Fill(&rng, w->conv1_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->conv2_filter, 72);
  Fill(&rng, w->conv2_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->conv3_filter, 144);
  Fill(&rng, w->conv3_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->conv4_filter, 128);
  Fill(&rng, w->conv4_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->conv5_filter, 256);
  Fill(&rng, w->conv5_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->dense1_weights, 480);
  Fill(&rng, w->dense1_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->dense2_weights, 8);
  Fill(&rng, w->dense2_bias, 0.0f, 0.1f);
  FillWeights(&rng, w->dense3_weights, 8);
  Fill(&rng, w->dense3_bias, 0.0f, 0.1f);
  return w;
}

const MusicClassifierWeights& SpectralPeakMusicTables() {
  static const MusicClassifierWeights* const tables = MakeSpectralPeak();
  return *tables;
}

}  // namespace testing
}  // namespace audio_aurl
