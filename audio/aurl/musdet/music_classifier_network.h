// The convolutional music classifier: one 16 x 254 magnitude patch in, the
// probability that it is music out.
//
// Layers (shapes [H, W, C]): ln(x + 0.01) and a normalisation over the
// patch; conv 3x3 1->8, pool; conv 3x3 8->16, pool; conv 3x3 16->32, pool;
// conv 2x2 32->64, pool; conv 2x2 64->32; dense 480->8, 8->8, 8->1; sigmoid.
// Convolutions keep the size (zero border, (k-1)/2 rows and columns before,
// the rest after), add their bias and apply ReLU; pools are 2x2 with stride
// 2 and drop an odd last row or column.
//
// The weights are lent by reference; the working storage is a
// MusicClassifierArena, allocated once, so an evaluation allocates nothing
// but what the matrix products need.
#ifndef AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_NETWORK_H_
#define AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_NETWORK_H_

#include <vector>

#include "audio/aurl/musdet/music_classifier_weights.h"

namespace audio_aurl {

inline constexpr int kMusicPatchFrames = 16;
inline constexpr int kMusicPatchBins = 254;
inline constexpr int kMusicPatchSize = kMusicPatchFrames * kMusicPatchBins;

// Working storage of one evaluation; one thread at a time.
class MusicClassifierArena {
 public:
  MusicClassifierArena();

  float* input() { return input_.data(); }
  float* patches() { return patches_.data(); }
  float* conv() { return conv_.data(); }
  float* pooled() { return pooled_.data(); }
  float* dense() { return dense_.data(); }

 private:
  std::vector<float> input_;    // the normalised patch
  std::vector<float> patches_;  // the patch matrix of a convolution
  std::vector<float> conv_;     // a convolution's output
  std::vector<float> pooled_;   // a pool's output
  std::vector<float> dense_;    // the dense layers' inputs and outputs
};

// Evaluates the network on kMusicPatchSize floats (frame-major, index
// t * 254 + k) and writes the sigmoid of the last layer to *output. The
// input is not modified.
void MusicClassifierNetwork(const float* input, float* output,
                            const MusicClassifierWeights& weights,
                            MusicClassifierArena* arena);

// The last layer's value before the sigmoid.
float MusicClassifierLogit(const float* input,
                           const MusicClassifierWeights& weights,
                           MusicClassifierArena* arena);

// The input normalisation on its own: y = ln(x + 0.01); mean and mean square
// of y are their sums times 1/4080 (in single precision, although the patch
// holds 4064 values); var = max(0.01, mean square - mean^2), a NaN variance
// becoming 0.01; out = (y - mean) / sqrt(var).
void NormalizeMusicPatch(const float* input, float* out);

// 1 / (1 + e^-v) with v clamped to +-88.376.
float MusicSigmoid(float v);

}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_NETWORK_H_
