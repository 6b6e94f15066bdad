// Classifier tables for tests and benches: they say nothing about music.
#ifndef AUDIO_AURL_MUSDET_TESTING_MUSIC_TEST_TABLES_H_
#define AUDIO_AURL_MUSDET_TESTING_MUSIC_TEST_TABLES_H_

#include <cstdint>
#include <memory>

#include "audio/aurl/musdet/music_classifier_weights.h"

namespace audio_aurl {
namespace testing {

// Random tables from a fixed seed, scaled so that the ReLU layers stay
// active on a normalised patch: filters and weights uniform in
// +-sqrt(6 / fan-in), biases uniform in 0 … 0.1.
std::unique_ptr<MusicClassifierWeights> RandomMusicTables(uint32_t seed);

// Hand-set tables that turn the network into a spectral-peak detector:
// conv1's channel 0 passes the normalised centre value less
// kSpectralPeakThreshold, the later layers carry channel 0 through
// unchanged, dense1 sums it over the 15 remaining columns, and dense3 maps
// the sum s to kSpectralPeakGain * s + kSpectralPeakBias. A sustained tone,
// whose bins stand far above the rest of the patch, scores close to 1;
// white noise, whose normalised values stay below the threshold, scores
// sigmoid(kSpectralPeakBias) ~ 0.12.
inline constexpr float kSpectralPeakThreshold = 3.0f;
inline constexpr float kSpectralPeakGain = 4.0f;
inline constexpr float kSpectralPeakBias = -2.0f;
const MusicClassifierWeights& SpectralPeakMusicTables();

}  // namespace testing
}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_TESTING_MUSIC_TEST_TABLES_H_
