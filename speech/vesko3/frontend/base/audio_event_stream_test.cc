/*
 * Checks the float to 16-bit conversion by itself and then the stream that applies it. The
 * conversion tests cover rounding, limits, byte order, empty input and a null output. The stream
 * tests feed scripted objects through Connect and Read, then decode the event bytes with Samples
 * so that they compare as numbers.
 */
#include "speech/vesko3/frontend/base/audio_event_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/codecs/float_vector_to_int16_string.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::ScriptedStream;

// Rebuilds samples from byte pairs, low byte first; an odd last byte is ignored.
std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Going through uint8_t stops a negative char from sign-extending into the other byte: ff 7f
    // gives 255 | (127 << 8) = 32767, and ff ff gives -1.
    const auto lo = static_cast<uint8_t>(bytes[i]);
    const auto hi = static_cast<uint8_t>(bytes[i + 1]);
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
  }
  return samples;
}

// Fractions are cut towards zero, so -1.9 gives -1 and not -2, and values beyond the 16-bit range
// stick at its ends.
TEST(FloatVectorToInt16StringTest, ClampsLargeMagnitudesAndTruncatesTheRest) {
  struct Case {
    float in;
    int16_t out;
  };
  const std::vector<Case> cases = {
      {0.0f, 0},          {-0.0f, 0},          {1.9f, 1},         {-1.9f, -1},
      {-1.5f, -1},        {0.999f, 0},         {32767.5f, 32767}, {32767.0f, 32767},
      {32768.0f, 32767},  {40000.0f, 32767},   {1e30f, 32767},    {-32767.9f, -32767},
      {-32768.0f, -32768}, {-32768.5f, -32768}, {-40000.0f, -32768}, {-1e30f, -32768},
  };
  std::vector<float> in;
  std::vector<int16_t> expected;
  for (const Case& c : cases) {
    in.push_back(c.in);
    expected.push_back(c.out);
  }
  // Old content must be replaced and not appended to: 16 samples have to give exactly 32 bytes.
  std::string out = "stale";
  FloatVectorToInt16String(in, &out);
  ASSERT_EQ(out.size(), 2 * in.size());
  EXPECT_EQ(Samples(out), expected);
}

TEST(FloatVectorToInt16StringTest, LittleEndianBytesAndEmptyInput) {
  std::string out;
  FloatVectorToInt16String({0.0f, -1.5f, 32767.5f}, &out);
  // The explicit length 6 is needed because the literal starts with zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(out, std::string("\x00\x00\xff\xff\xff\x7f", 6));
  // Empty input returns without touching the output, unlike the stale string above, which is
  // overwritten.
  std::string untouched = "keep";
  FloatVectorToInt16String({}, &untouched);
  EXPECT_EQ(untouched, "keep");
}

TEST(FloatVectorToInt16StringDeathTest, NullOutputIsFatal) {
  EXPECT_DEATH(FloatVectorToInt16String({1.0f}, nullptr),
               "Check failed: output != nullptr output is null\\.");
}

TEST(AudioEventStreamTest, VectorsBecomeEventsAndSignalsAreConsumed) {
  std::unique_ptr<AudioEventStream> stream;
  {
    AudioEventStream* created = nullptr;
    ASSERT_FALSE(ObjectRegistry::Instance::get()
                     ->Instantiate("AudioEventStream", &created)
                     .IsError());
    // The registry hands back a raw pointer, which the unique_ptr owns from here on.
    stream.reset(created);
  }
  EXPECT_FALSE(stream->HasInput());
  ASSERT_TRUE(stream
                  ->Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      testing_util::Start(),
                      std::make_shared<Vector<float>>(std::vector<float>{1.0f, -2.0f}),
                      std::make_shared<Vector<float>>(),
                      testing_util::End(),
                      std::make_shared<Vector<float>>(std::vector<float>{40000.0f}),
                  }))
                  .ok());
  EXPECT_TRUE(stream->HasInput());

  std::vector<std::vector<int16_t>> events;
  ObjectPtr out;
  Res res;
  // Read fails once the script runs out, which ends the loop; the code is checked afterwards so
  // that another failure can't pass as a normal end.
  while (!(res = stream->Read(&out)).IsError()) {
    auto* event = dynamic_cast<const MessageObject<AudioEvent>*>(out.get());
    ASSERT_NE(event, nullptr);
    events.push_back(Samples(event->message().data()));
  }
  EXPECT_EQ(res.code(), END_OF_STREAM);
  // The empty vector leaves no event, and the vector after the end signal is still converted,
  // since the stream doesn't track utterances; 40000 is clamped to 32767.
  EXPECT_EQ(events, (std::vector<std::vector<int16_t>>{{1, -2}, {32767}}));
}

// A Frame is neither a signal nor a float vector, so the read reports it instead of skipping it.
TEST(AudioEventStreamTest, OtherInputFailsTheRead) {
  AudioEventStream stream;
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{testing_util::MakeFrame(0)}))
                  .ok());
  ObjectPtr out;
  EXPECT_EQ(stream.Read(&out).code(), UNEXPECTED_INPUT);
}

}  // namespace
}  // namespace vesko
