// GraphcompMusicDetector: the music detector whose patches are scored by the
// convolutional music classifier.
#ifndef AUDIO_AURL_MUSDET_GRAPHCOMP_MUSIC_DETECTOR_H_
#define AUDIO_AURL_MUSDET_GRAPHCOMP_MUSIC_DETECTOR_H_

#include <vector>

#include "audio/aurl/musdet/base_mog_music_detector.h"
#include "audio/aurl/musdet/music_classifier_network.h"
#include "audio/aurl/musdet/music_classifier_weights.h"

namespace audio_aurl {

class GraphcompMusicDetector : public BaseMogMusicDetector {
 public:
  // With the tables built into the library.
  GraphcompMusicDetector(int max_num_samples, int sample_rate,
                         bool log_normalize);
  // With tables the caller lends for the detector's lifetime.
  GraphcompMusicDetector(int max_num_samples, int sample_rate,
                         bool log_normalize,
                         const MusicClassifierWeights& weights);
  ~GraphcompMusicDetector() override;

  // Evaluates the network on the patch; the counts are those of every
  // patch the base class makes (16 x 254).
  float ScorePatch(const std::vector<float>& patch, int num_frames,
                   int num_bins) override;

 private:
  const MusicClassifierWeights& weights_;
  MusicClassifierArena arena_;
};

}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_GRAPHCOMP_MUSIC_DETECTOR_H_
