/*
 * Scores the base class's patches with the convolutional network, reusing one arena per detector
 * from patch to patch; the constructor without tables delegates to the one that stores a reference
 * to them.
 */
#include "audio/aurl/musdet/graphcomp_music_detector.h"

#include "base/logging.h"

namespace audio_aurl {

GraphcompMusicDetector::GraphcompMusicDetector(int max_num_samples,
                                               int sample_rate,
                                               bool log_normalize)
    : GraphcompMusicDetector(max_num_samples, sample_rate, log_normalize,
                             BuiltInMusicClassifierWeights()) {}

GraphcompMusicDetector::GraphcompMusicDetector(
    int max_num_samples, int sample_rate, bool log_normalize,
    const MusicClassifierWeights& weights)
    : BaseMogMusicDetector(max_num_samples, sample_rate, log_normalize),
      weights_(weights) {}

GraphcompMusicDetector::~GraphcompMusicDetector() = default;

float GraphcompMusicDetector::ScorePatch(const std::vector<float>& patch,
                                         int num_frames, int num_bins) {
  // The network reads 4064 floats through a bare pointer, so a patch of another size has to stop
  // here.
  CHECK_EQ(patch.size(), kMusicPatchSize);
  float score = 0.0f;
  MusicClassifierNetwork(patch.data(), &score, weights_, &arena_);
  return score;
}

}  // namespace audio_aurl
