// Test builds of the engine library link this in place of the generated
// tables, so that their detector answers: tones score high, noise low.
#include "audio/aurl/musdet/music_classifier_weights.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"

namespace audio_aurl {

const MusicClassifierWeights& BuiltInMusicClassifierWeights() {
  return testing::SpectralPeakMusicTables();
}

}  // namespace audio_aurl
