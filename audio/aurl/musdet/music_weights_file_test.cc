/*
 * Checks the weights file format in both directions, and the C++ source made from such a file.
 * Tables are compared byte by byte with memcmp, which is exact because the struct holds nothing
 * but floats without padding; random values make a shifted or swapped table show up. The first
 * test depends on which built-in tables the build links, while the others work only through the
 * functions of the header.
 */
#include "audio/aurl/musdet/music_weights_file.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "audio/aurl/musdet/music_classifier_weights.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace audio_aurl {
namespace {

using ::testing::HasSubstr;

// This test links the source that music_weights_writer made from the
// weights file of the random tables of seed 7.
TEST(MusicWeightsFileTest, GeneratedSourceHoldsTheFilesTables) {
  std::unique_ptr<MusicClassifierWeights> expected = testing::RandomMusicTables(7);
  EXPECT_EQ(std::memcmp(&BuiltInMusicClassifierWeights(), expected.get(),
                        sizeof(MusicClassifierWeights)),
            0);
}

TEST(MusicWeightsFileTest, RoundTripsAndRefusesBadFiles) {
  std::unique_ptr<MusicClassifierWeights> tables = testing::RandomMusicTables(3);
  const std::string bytes = SerializeMusicWeightsFile(*tables);
  ASSERT_EQ(bytes.size(), 105188u);
  auto parsed = std::make_unique<MusicClassifierWeights>();
  std::string error;
  ASSERT_TRUE(ParseMusicWeightsFile(bytes, parsed.get(), &error)) << error;
  EXPECT_EQ(std::memcmp(parsed.get(), tables.get(), sizeof(MusicClassifierWeights)), 0);
  // Little-endian: the first value's low byte comes first.
  uint32_t bits;
  std::memcpy(&bits, &tables->conv1_filter[0], 4);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), bits & 0xff);

  // The size must match exactly, so one byte too few, one too many and none at all are each
  // refused.
  EXPECT_FALSE(ParseMusicWeightsFile(bytes.substr(0, bytes.size() - 1), parsed.get(), &error));
  EXPECT_THAT(error, HasSubstr("105187 bytes; expected 105188"));
  EXPECT_FALSE(ParseMusicWeightsFile(bytes + "x", parsed.get(), &error));
  EXPECT_FALSE(ParseMusicWeightsFile("", parsed.get(), &error));
  std::string with_nan = bytes;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Value 100 starts at byte 4 * 100 = 400. The size stays right, so only the check for finite
  // values can refuse these bytes.
  std::memcpy(&with_nan[4 * 100], &nan, 4);
  EXPECT_FALSE(ParseMusicWeightsFile(with_nan, parsed.get(), &error));
  EXPECT_THAT(error, HasSubstr("value 100 is not a finite number"));
}

TEST(MusicWeightsFileTest, PlaceholderSourceIsAllZero) {
  const std::string source = MusicWeightsSource(nullptr, "nothing");
  EXPECT_THAT(source, HasSubstr("constexpr MusicClassifierWeights kWeights = {};"));
  EXPECT_THAT(source, HasSubstr("BuiltInMusicClassifierWeights()"));
}

}  // namespace
}  // namespace audio_aurl
