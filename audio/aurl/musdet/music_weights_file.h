// The file form of the music classifier's tables: 26,297 little-endian
// float32 values in table order (105,188 bytes), nothing else. The build
// turns such a file into the tables built into the library.
#ifndef AUDIO_AURL_MUSDET_MUSIC_WEIGHTS_FILE_H_
#define AUDIO_AURL_MUSDET_MUSIC_WEIGHTS_FILE_H_

#include <string>
#include <string_view>

#include "audio/aurl/musdet/music_classifier_weights.h"

namespace audio_aurl {

inline constexpr size_t kMusicWeightsFileSize =
    kMusicClassifierParameterCount * 4;

// Fills *weights from the bytes of a weights file. False with a message in
// *error, leaving *weights unspecified, when the size is not exactly
// kMusicWeightsFileSize or a value is not finite.
bool ParseMusicWeightsFile(std::string_view bytes,
                           MusicClassifierWeights* weights,
                           std::string* error);

// The bytes of the weights file that holds these tables.
std::string SerializeMusicWeightsFile(const MusicClassifierWeights& weights);

// The C++ source that defines BuiltInMusicClassifierWeights() with these
// tables, or with all-zero tables when weights is null. origin goes into the
// opening comment.
std::string MusicWeightsSource(const MusicClassifierWeights* weights,
                               std::string_view origin);

}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_MUSIC_WEIGHTS_FILE_H_
