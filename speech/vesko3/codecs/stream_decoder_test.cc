#include "speech/vesko3/codecs/pcm_test_util.h"
#include "speech/vesko3/codecs/stream_decoder.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/codecs/type_cast_stream_decoder.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ChannelList Decode(StreamDecoder* decoder, const std::string& bytes) {
  ChannelList out;
  decoder->Decode(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<int>(bytes.size()), &out);
  return out;
}

TEST(Int16DecoderTest, RegisteredAndDecodesUnscaledChannels) {
  StreamDecoder* created = nullptr;
  ASSERT_FALSE(ObjectRegistry::Instance::get()
                   ->Instantiate("Int16TypeCastStreamDecoder", &created)
                   .IsError());
  std::unique_ptr<StreamDecoder> decoder(created);
  ASSERT_TRUE(decoder->SetNumChannels(2));
  ChannelList out = Decode(decoder.get(), Pcm({32767, -32768, -1, 258}));
  EXPECT_THAT(out, ElementsAre(ElementsAre(32767.0f, -1.0f),
                               ElementsAre(-32768.0f, 258.0f)));
  ChannelList flushed;
  EXPECT_FALSE(decoder->Flush(&flushed));
  EXPECT_THAT(flushed, IsEmpty());
}

// Chunks that split frames anywhere: the partial frame is completed by the
// next chunk.
TEST(Int16DecoderTest, CarriesPartialFramesAcrossChunks) {
  struct Case {
    int channels;
    std::vector<std::string> chunks;
    std::vector<std::vector<float>> expected_channel0_per_chunk;
  };
  const std::string two = Pcm({100, 200, 300, 400});
  const std::string three = Pcm({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<Case> cases = {
      // One channel, a single odd byte carried twice.
      {1, {"\x01", "\x02\x03\x04", "\x05", "\x06"},
       {{}, {513, 1027}, {}, {1541}}},
      // Two channels: 3 bytes, then the rest of frame 0 and all of frame 1.
      {2, {two.substr(0, 3), two.substr(3)}, {{}, {100, 300}}},
      // Byte by byte.
      {1, {two.substr(0, 1), two.substr(1, 1), two.substr(2, 1)},
       {{}, {100}, {}}},
      // Three channels: the end of a partial frame, two whole frames and the
      // start of the next in one chunk.
      {3, {three.substr(0, 4), three.substr(4, 19), three.substr(23)},
       {{}, {1, 4, 7}, {10}}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    TypeCastStreamDecoder<short> decoder;
    ASSERT_TRUE(decoder.SetNumChannels(cases[c].channels));
    for (size_t i = 0; i < cases[c].chunks.size(); ++i) {
      ChannelList out = Decode(&decoder, cases[c].chunks[i]);
      const auto& expected = cases[c].expected_channel0_per_chunk[i];
      if (expected.empty()) {
        EXPECT_THAT(out, IsEmpty()) << "case " << c << " chunk " << i;
      } else {
        ASSERT_EQ(out.size(), static_cast<size_t>(cases[c].channels));
        EXPECT_EQ(out[0], expected) << "case " << c << " chunk " << i;
      }
    }
  }
}

TEST(Int16DecoderTest, ResetDropsPendingBytes) {
  TypeCastStreamDecoder<short> decoder;
  ASSERT_TRUE(decoder.SetNumChannels(1));
  EXPECT_THAT(Decode(&decoder, "\x01"), IsEmpty());
  decoder.Reset();
  EXPECT_THAT(Decode(&decoder, Pcm({7})), ElementsAre(ElementsAre(7.0f)));
}

TEST(Int16DecoderTest, RefusesFewerThanOneChannel) {
  TypeCastStreamDecoder<short> decoder;
  EXPECT_FALSE(decoder.SetNumChannels(0));
  EXPECT_FALSE(decoder.SetNumChannels(-2));
  // Still usable with its previous count.
  EXPECT_THAT(Decode(&decoder, Pcm({5})), ElementsAre(ElementsAre(5.0f)));
}

}  // namespace
}  // namespace vesko
