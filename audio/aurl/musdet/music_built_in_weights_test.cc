// The tables built into the library are the weights file the build names,
// and the committed file is the one trained (its checksum is pinned, so a
// changed file is a deliberate change of this test too).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "audio/aurl/musdet/music_classifier_weights.h"
#include "audio/aurl/musdet/music_weights_file.h"
#include "gtest/gtest.h"

namespace audio_aurl {
namespace {

// FNV-1a, 64 bits.
uint64_t Checksum(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Checksum of audio/aurl/musdet/music_classifier_weights.bin.
constexpr uint64_t kCommittedWeightsChecksum = 0x8f56e24db5730d71ull;

TEST(MusicBuiltInWeightsTest, BuiltInTablesAreTheNamedFile) {
  const std::string file = ReadFile(MUSIC_WEIGHTS_FILE);
  ASSERT_EQ(file.size(), kMusicWeightsFileSize) << MUSIC_WEIGHTS_FILE;
  EXPECT_EQ(Checksum(SerializeMusicWeightsFile(BuiltInMusicClassifierWeights())),
            Checksum(file));
  if (std::string_view(MUSIC_WEIGHTS_FILE) == MUSIC_COMMITTED_WEIGHTS_FILE) {
    EXPECT_EQ(Checksum(file), kCommittedWeightsChecksum)
        << std::hex << "the committed weights file changed: 0x" << Checksum(file);
  }
}

}  // namespace
}  // namespace audio_aurl
