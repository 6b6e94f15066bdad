// The constant tables of the music classifier network, in layer order.
//
// The struct's layout is the table order itself: 26,297 floats with no
// padding, so a file of that many little-endian float32 values maps onto it
// one to one. Filters are [kh][kw][cin][cout] and dense weights [in][out]
// (the last index fastest).
#ifndef AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_WEIGHTS_H_
#define AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_WEIGHTS_H_

#include <cstddef>

namespace audio_aurl {

struct MusicClassifierWeights {
  float conv1_filter[3 * 3 * 1 * 8];
  float conv1_bias[8];
  float conv2_filter[3 * 3 * 8 * 16];
  float conv2_bias[16];
  float conv3_filter[3 * 3 * 16 * 32];
  float conv3_bias[32];
  float conv4_filter[2 * 2 * 32 * 64];
  float conv4_bias[64];
  float conv5_filter[2 * 2 * 64 * 32];
  float conv5_bias[32];
  float dense1_weights[480 * 8];
  float dense1_bias[8];
  float dense2_weights[8 * 8];
  float dense2_bias[8];
  float dense3_weights[8 * 1];
  float dense3_bias[1];
};

inline constexpr size_t kMusicClassifierParameterCount = 26297;
static_assert(sizeof(MusicClassifierWeights) ==
                  kMusicClassifierParameterCount * sizeof(float),
              "the tables must be contiguous");

// The tables built into the library: by default the trained file committed
// beside this header; all zero when the build names no weights file. The
// test build of the engine library links a hand-set table in their place.
const MusicClassifierWeights& BuiltInMusicClassifierWeights();

}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_MUSIC_CLASSIFIER_WEIGHTS_H_
