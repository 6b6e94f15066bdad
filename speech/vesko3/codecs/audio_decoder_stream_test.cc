/*
 * Runs AudioDecoderStream end to end on scripted inputs and checks the objects, their order and
 * the final status that a reader gets. Most tests go through RunStream, which initializes a stream
 * with the result of SessionParams, connects a ScriptStream, drains it with ReadAll and closes it,
 * so a case is a format, a list of input objects and the expected Output. The close, cancel and
 * live-producer tests make these calls by hand, because they depend on when each call happens. A
 * creator registered near the end supplies the decoder for audio type 9 and is present while every
 * test runs.
 */
#include "speech/vesko3/codecs/pcm_test_util.h"
#include "speech/vesko3/codecs/audio_decoder_stream.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/codecs/audio_decoder_stream_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/pipeline/data_queue_stream.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tag is a pointer so that an untagged chunk stays distinct from one with an empty tag. A
// literal passed as bytes ends at its first zero byte, so audio with zeros needs a std::string of
// explicit length.
ObjectPtr Audio(std::string bytes, const std::string* tag = nullptr) {
  if (tag != nullptr) {
    auto tagged = std::make_shared<TaggedObject<String>>(*tag);
    tagged->value = std::move(bytes);
    return tagged;
  }
  return std::make_shared<String>(std::move(bytes));
}

// Hands out a fixed list of objects, then END_OF_STREAM; counts Close.
class ScriptStream : public InputStream {
 public:
  explicit ScriptStream(std::vector<ObjectPtr> objects)
      : objects_(std::move(objects)) {}
  // next_ stops at the end of the list, so each further read gives END_OF_STREAM again and leaves
  // *out untouched.
  Res Read(ObjectPtr* out) override {
    if (next_ >= objects_.size()) return Res(END_OF_STREAM);
    *out = objects_[next_++];
    return Res();
  }
  Res Close() override {
    ++closes;
    return Res();
  }
  // Atomic, so a test can check the count whichever thread calls Close.
  std::atomic<int> closes{0};

 private:
  // No lock is needed here: the stream's polling thread is the one reader of its input.
  std::vector<ObjectPtr> objects_;
  size_t next_ = 0;
};

Params SessionParams(int channels, float rate, int type = 0,
                     bool tagged = false) {
  Params params;
  auto* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_channel_count(channels);
  session->set_sample_rate(rate);
  session->set_type(static_cast<RecognizerSessionParams::AudioType>(type));
  // Without tagged the AudioDecoderStreamParams extension is left out altogether, so those streams
  // run on its defaults.
  if (tagged) {
    params.MutableExtension(AudioDecoderStreamParams::id)
        ->set_tagged_channels(true);
  }
  return params;
}

// What a reader sees: each object, then the final status (read twice to show
// that it sticks).
struct Output {
  std::vector<ObjectPtr> objects;
  Res end;
  Res end_again;
};

// END_OF_STREAM counts as an error here, so a normal finish and a failure both leave the loop
// through the same branch and land in end. Objects read before a failure are kept.
Output ReadAll(AudioDecoderStream* stream) {
  Output output;
  for (;;) {
    ObjectPtr object;
    Res status = stream->Read(&object);
    if (status.IsError()) {
      output.end = status;
      break;
    }
    output.objects.push_back(object);
  }
  ObjectPtr ignored;
  output.end_again = stream->Read(&ignored);
  return output;
}

// Uses EXPECT because ASSERT needs a function that returns void. The stream is destroyed on
// return, while the shared pointers in Output keep the objects alive. Init has to succeed, so
// formats that it rejects need a test of their own.
Output RunStream(const Params& params, std::vector<ObjectPtr> input) {
  auto stream = std::make_unique<AudioDecoderStream>();
  Res init = stream->Init(params);
  EXPECT_FALSE(init.IsError()) << init;
  EXPECT_FALSE(
      stream->Connect(std::make_shared<ScriptStream>(std::move(input)))
          .IsError());
  Output output = ReadAll(stream.get());
  EXPECT_FALSE(stream->Close().IsError());
  return output;
}

// An object of another type records a failure and gives an empty vector, so the calling test goes
// on without touching a null pointer. Tagged vectors are accepted as well.
std::vector<float> Samples(const ObjectPtr& object) {
  auto vector = std::dynamic_pointer_cast<const Vector<float>>(object);
  EXPECT_NE(vector, nullptr);
  return vector ? vector->values : std::vector<float>{};
}

TEST(AudioDecoderStreamTest, InterleavesTwoChannelsAndEndsAfterAllData) {
  // With two channels the first chunk holds the frames (1, 32767) and (-3, -32768). Splitting them
  // into channels and interleaving them again restores the input order, and the 16-bit extremes
  // are exact as floats.
  Output out = RunStream(SessionParams(2, 16000),
                   {Audio(Pcm({1, 32767, -3, -32768})), Audio(Pcm({5, 6}))});
  ASSERT_EQ(out.objects.size(), 2u);
  EXPECT_THAT(Samples(out.objects[0]),
              ElementsAre(1.0f, 32767.0f, -3.0f, -32768.0f));
  EXPECT_THAT(Samples(out.objects[1]), ElementsAre(5.0f, 6.0f));
  EXPECT_TRUE(out.end.Is(END_OF_STREAM));
  EXPECT_TRUE(out.end_again.Is(END_OF_STREAM));
  // Any count is taken: 100000 channels need 200000 bytes for one sample
  // of each, so 160 bytes give no sample and the stream just ends.
  Output wide = RunStream(SessionParams(100000, 16000), {Audio(Pcm(std::vector<int16_t>(80, 7)))});
  // Adds up samples instead of requiring no objects, so an empty vector in the output would be
  // accepted too.
  size_t samples = 0;
  for (const ObjectPtr& object : wide.objects) samples += Samples(object).size();
  EXPECT_EQ(samples, 0u);
  EXPECT_TRUE(wide.end.Is(END_OF_STREAM));
}

TEST(AudioDecoderStreamTest, CarriesAnOddByteToTheNextChunk) {
  Output out = RunStream(SessionParams(1, 16000),
                   {Audio("\x01"), Audio("\x02\x03\x04"), Audio("\x05")});
  // The first and the last chunk complete no frame and produce nothing.
  ASSERT_EQ(out.objects.size(), 1u);
  // The carried 0x01 pairs with 0x02 as the low byte: 0x0201 = 513, then 0x0403 = 1027. The final
  // 0x05 never gets a partner and is dropped without an error.
  EXPECT_THAT(Samples(out.objects[0]), ElementsAre(513.0f, 1027.0f));
  EXPECT_TRUE(out.end.Is(END_OF_STREAM));
}

TEST(AudioDecoderStreamTest, ReplacesAudioResetWithItsTime) {
  struct Case {
    // Counted per channel: 8004 frames of two channels are 16008 samples, or 32016 bytes.
    int64_t frames;
    int channels;
    float rate;
    int64_t expected_ms;
  };
  // The expected time is frames * 1000 / rate. In the second case 8004 * 1000 / 8000 is 1000.5,
  // and the half millisecond is dropped. In the last case a float could not hold 16777217, so a
  // count or time kept as float would be off by one.
  const std::vector<Case> cases = {
      {16000, 1, 16000, 1000},
      {8000 + 4, 2, 8000, 1000},
      {0, 1, 16000, 0},
      // Past 2^24 frames the count and the time stay exact.
      {(int64_t{1} << 24) + 1, 1, 1000, (int64_t{1} << 24) + 1},
  };
  for (const Case& c : cases) {
    const size_t bytes = static_cast<size_t>(c.frames) * 2 * c.channels;
    // Two chunks, so the count adds up across decoder outputs.
    std::string audio(bytes, '\0');
    // The last case has 33554434 bytes, whose half is odd, so its first chunk also ends in the
    // middle of a sample. The 77 matches no expected time, so a reset passed on unchanged would
    // fail.
    Output out = RunStream(SessionParams(c.channels, c.rate),
                     {Audio(audio.substr(0, bytes / 2)),
                      Audio(audio.substr(bytes / 2)),
                      std::make_shared<AudioResetSignal>(77)});
    ASSERT_FALSE(out.objects.empty());
    auto reset =
        std::dynamic_pointer_cast<const AudioResetSignal>(out.objects.back());
    ASSERT_NE(reset, nullptr) << c.frames;
    EXPECT_EQ(reset->reset_time_ms, c.expected_ms) << c.frames;
    EXPECT_TRUE(out.end.Is(END_OF_STREAM));
  }
}

// Other signals pass only while no decoder is open.
TEST(AudioDecoderStreamTest, PassesSignalsOnlyWithoutOpenDecoder) {
  auto flush = std::make_shared<FlushSignal>();
  auto end = std::make_shared<UtteranceEndSignal>();
  // The first flush passes because no audio has come yet. The utterance end closes the decoder
  // opened by the first chunk, which lets the second flush through. The second chunk opens a
  // decoder again, so the third flush fails and the last chunk yields nothing.
  Output out = RunStream(SessionParams(1, 16000),
                   {flush, Audio(Pcm({1})), end, flush, Audio(Pcm({2})),
                    flush, Audio(Pcm({3}))});
  ASSERT_EQ(out.objects.size(), 5u);
  // Signals are compared by pointer: the very object that went in must come out, not a copy.
  EXPECT_EQ(out.objects[0], flush);
  EXPECT_THAT(Samples(out.objects[1]), ElementsAre(1.0f));
  EXPECT_EQ(out.objects[2], end);
  EXPECT_EQ(out.objects[3], flush);
  // This sample was decoded before the failure, so it must still be delivered ahead of it.
  EXPECT_THAT(Samples(out.objects[4]), ElementsAre(2.0f));
  EXPECT_TRUE(out.end.Is(UNEXPECTED_INPUT)) << out.end;
  EXPECT_THAT(out.end.Message(), HasSubstr("Read an signal of type: "));
  EXPECT_THAT(out.end.Message(),
              HasSubstr(" but we can't handle signals right now because "
                        "decoders are running asynchronously."));
  EXPECT_TRUE(out.end_again.Is(UNEXPECTED_INPUT));
}

TEST(AudioDecoderStreamTest, RejectsObjectsThatAreNotAudio) {
  // A Vector<float> is what the stream puts out, but as input it is neither a signal nor a String.
  Output out = RunStream(SessionParams(1, 16000),
                   {std::make_shared<Vector<float>>()});
  EXPECT_TRUE(out.end.Is(UNEXPECTED_INPUT));
  EXPECT_STREQ(out.end.Message(),
               "AudioDecoderStream can only handle signals and AudioData.");
}

std::string TagOfObject(const ObjectPtr& object) { return TagOf(object); }

TEST(AudioDecoderStreamTest, TaggedChannels) {
  // The comma-separated parts name the channels in order, so channel 0 goes out as "left" and
  // channel 1 as "right".
  const std::string tag = "left,right";
  Output out = RunStream(SessionParams(2, 16000, 0, /*tagged=*/true),
                   {Audio(Pcm({1, 2, 3}), &tag), Audio(Pcm({4}), &tag),
                    std::make_shared<UtteranceEndSignal>()});
  // Chunk 1: frame (1,2) and a partial frame; chunk 2 completes (3,4); the
  // utterance end flushes an empty vector per tag.
  ASSERT_EQ(out.objects.size(), 7u);
  const std::vector<std::string> tags = {"left", "right", "left", "right",
                                         "left", "right"};
  const std::vector<std::vector<float>> values = {{1}, {2}, {3}, {4}, {}, {}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(TagOfObject(out.objects[i]), tags[i]) << i;
    EXPECT_EQ(Samples(out.objects[i]), values[i]) << i;
  }
  EXPECT_NE(std::dynamic_pointer_cast<const UtteranceEndSignal>(out.objects[6]),
            nullptr);

  // A chunk that completes no frame gives an empty vector per tag too.
  out = RunStream(SessionParams(2, 16000, 0, true), {Audio("\x01", &tag)});
  // Unlike the utterance end above, the end of the input adds no further vectors.
  ASSERT_EQ(out.objects.size(), 2u);
  EXPECT_EQ(TagOfObject(out.objects[1]), "right");
  EXPECT_THAT(Samples(out.objects[1]), IsEmpty());

  // The three samples make one full frame, so decoding works and the mismatch shows only when the
  // channels are matched with the two tag parts. Nothing is queued before the failure.
  out = RunStream(SessionParams(3, 16000, 0, true), {Audio(Pcm({1, 2, 3}), &tag)});
  EXPECT_TRUE(out.objects.empty());
  EXPECT_TRUE(out.end.Is(UNEXPECTED_INPUT));
  EXPECT_STREQ(out.end.Message(),
               "Channel mismatch: Input is tagged with [left,right] which has 2 "
               "channels, but the decoded data has 3 channels.");
}

TEST(AudioDecoderStreamTest, CodecsOtherThanLinear16AreUnregistered) {
  // Init accepts these types, as RunStream checks; the failure comes out of Read. Type 9 must stay
  // out of this list, because the creator near the end of the file serves it.
  for (int type : {2, 7, 10, 1}) {
    Output out = RunStream(SessionParams(1, 16000, type), {Audio(Pcm({1}))});
    EXPECT_TRUE(out.objects.empty());
    EXPECT_TRUE(out.end.Is(UNREGISTERED_CLASS)) << type << " " << out.end;
  }
  Output out = RunStream(SessionParams(1, 16000, 2), {Audio(Pcm({1}))});
  EXPECT_THAT(out.end.Message(), HasSubstr("'FlacStreamDecoder'"));
  // A value outside the audio types reaches the registry as UnknownDecoder.
  std::unique_ptr<AsyncAudioDecoder> decoder;
  Res status = CreateAsyncAudioDecoder(99, 1, &decoder);
  EXPECT_TRUE(status.Is(UNREGISTERED_CLASS));
  EXPECT_THAT(status.Message(), HasSubstr("'UnknownDecoder'"));
  // A failed creation must leave the caller's pointer null.
  EXPECT_EQ(decoder, nullptr);
  // The same for a type that a binary session carried into the unknown
  // fields (the phone library's FLOAT32 and OPUS): not decoded as LINEAR16.
  for (int type : {1, 14}) {
    for (bool preamble : {false, true}) {
      SCOPED_TRACE(absl::StrCat(type, preamble ? " preamble" : ""));
      // In the runs without preamble, type 0 by itself would decode this chunk, so the failure
      // proves that the unknown field is taken into account.
      Params params = SessionParams(1, 16000, 0);
      auto* session = params.MutableExtension(RecognizerSessionParams::id);
      // A proto2 parser stores an enum number that it does not know as a varint among the unknown
      // fields. Adding one by reflection gives such a message without a serialized session.
      session->GetReflection()->MutableUnknownFields(session)->AddVarint(
          preamble ? RecognizerSessionParams::kPreambleTypeFieldNumber
                   : RecognizerSessionParams::kTypeFieldNumber,
          type);
      params.MutableExtension(AudioDecoderStreamParams::id)->set_use_preamble(preamble);
      Output out = RunStream(params, {Audio(Pcm({1}))});
      EXPECT_TRUE(out.objects.empty());
      EXPECT_TRUE(out.end.Is(UNREGISTERED_CLASS)) << out.end;
      EXPECT_THAT(out.end.Message(), HasSubstr("'UnknownDecoder'"));
    }
  }
}

TEST(AudioDecoderStreamTest, UsesThePreambleTypeWhenAsked) {
  // Type 2 alone ends in UNREGISTERED_CLASS, as the test above shows, so the decoded 9 can only
  // come from the preamble type.
  Params params = SessionParams(1, 16000, /*type=*/2);
  params.MutableExtension(RecognizerSessionParams::id)->set_preamble_type(
      RecognizerSessionParams::LINEAR16);
  params.MutableExtension(AudioDecoderStreamParams::id)->set_use_preamble(true);
  Output out = RunStream(params, {Audio(Pcm({9}))});
  ASSERT_EQ(out.objects.size(), 1u);
  EXPECT_THAT(Samples(out.objects[0]), ElementsAre(9.0f));
}

TEST(AudioDecoderStreamTest, InitRejectsMissingOrUnusableFormats) {
  struct Case {
    bool session;
    int channels;
    float rate;
    // Empty means that only the status code is checked.
    std::string message;
  };
  // At two bytes a sample, 2^30 channels make a frame of 2147483648 bytes, one more than a 32-bit
  // int can hold. The first case ignores its channels and rate, since it passes Params without the
  // session extension.
  const std::vector<Case> cases = {
      {false, 1, 16000,
       "SessionParams extension is required to specify audio format."},
      {true, 0, 16000,
       "StreamDecoder Int16TypeCastStreamDecoder doesn't support 0 channels."},
      {true, -3, 16000,
       "StreamDecoder Int16TypeCastStreamDecoder doesn't support -3 channels."},
      // Sample frames of 2^31 bytes and more.
      {true, 1 << 30, 16000,
       "StreamDecoder Int16TypeCastStreamDecoder doesn't support 1073741824 channels."},
      {true, 1, 0, ""},
      {true, 1, -8000, ""},
  };
  for (const Case& c : cases) {
    // Each stream is destroyed without Connect or Read, so the destructor must also cope with a
    // polling thread that was never started.
    AudioDecoderStream stream;
    Params params = c.session ? SessionParams(c.channels, c.rate) : Params();
    Res status = stream.Init(params);
    EXPECT_TRUE(status.Is(INITIALIZATION_ERROR)) << c.channels << " " << c.rate;
    if (!c.message.empty()) {
      EXPECT_EQ(status.Message(), c.message);
    }
  }
}

TEST(AudioDecoderStreamTest, CloseBeforeReadClosesTheInput) {
  auto input = std::make_shared<ScriptStream>(std::vector<ObjectPtr>{});
  AudioDecoderStream stream;
  ASSERT_FALSE(stream.Init(SessionParams(1, 16000)).IsError());
  ASSERT_FALSE(stream.Connect(input).IsError());
  // With no Read there is no polling thread to join, yet the input must still be closed, and
  // exactly once.
  EXPECT_FALSE(stream.Close().IsError());
  EXPECT_EQ(input->closes, 1);
}

// The input blocks until released; tells when its first read has begun.
class BlockingStream : public InputStream {
 public:
  Res Read(ObjectPtr* /*out*/) override {
    entered.Notify();
    release.WaitForNotification();
    return Res(END_OF_STREAM);
  }
  base::Notification entered;
  base::Notification release;
};

TEST(AudioDecoderStreamTest, CancelWakesAWaitingReader) {
  auto input = std::make_shared<BlockingStream>();
  AudioDecoderStream stream;
  ASSERT_FALSE(stream.Init(SessionParams(1, 16000)).IsError());
  ASSERT_FALSE(stream.Connect(input).IsError());
  // Written by the reader thread and looked at only after join, so it needs no lock.
  Res read_status;
  std::thread reader([&] {
    ObjectPtr object;
    read_status = stream.Read(&object);
  });
  // Once the input has been entered, the polling thread is running and nothing can be queued, so
  // the reader can only be released by Cancel. If it is not waiting yet, it finds the canceled
  // state when it gets there.
  input->entered.WaitForNotification();
  EXPECT_FALSE(stream.Cancel().IsError());
  reader.join();
  EXPECT_TRUE(read_status.Is(STREAM_CANCELED)) << read_status;
  // The input was not canceled; the polling thread leaves once it returns.
  input->release.Notify();
  // Close joins the polling thread, so it has to follow release.Notify(); in the reverse order it
  // would wait forever.
  EXPECT_FALSE(stream.Close().IsError());
  ObjectPtr object;
  // The input has since returned END_OF_STREAM, but the cancellation keeps precedence.
  EXPECT_TRUE(stream.Read(&object).Is(STREAM_CANCELED));
}

// Audio pushed from another thread reaches the reader chunk by chunk.
TEST(AudioDecoderStreamTest, DecodesWhileTheProducerIsStillAdding) {
  auto queue = std::make_shared<DataQueueStream>();
  AudioDecoderStream stream;
  ASSERT_FALSE(stream.Init(SessionParams(1, 16000)).IsError());
  ASSERT_FALSE(stream.Connect(queue).IsError());
  // Each Read can only be satisfied by the chunk just added, so a stream that held output back
  // until more input or the end would hang here.
  for (int16_t i = 0; i < 50; ++i) {
    queue->Add(Audio(Pcm({i, static_cast<int16_t>(i + 1)})));
    ObjectPtr object;
    ASSERT_FALSE(stream.Read(&object).IsError());
    EXPECT_THAT(Samples(object), ElementsAre(i, i + 1));
  }
  // Ends the input; without it the next Read would go on waiting for data.
  queue->Close();
  ObjectPtr object;
  EXPECT_TRUE(stream.Read(&object).Is(END_OF_STREAM));
  EXPECT_FALSE(stream.Close().IsError());
}

// A creator hook of this test binary: for audio type 9 it makes a decoder
// whose channels differ in length.
class UnevenDecoder : public AsyncAudioDecoder {
 public:
  void SetOutputCallback(OutputCallback callback) override {
    output_ = std::move(callback);
  }
  void SetErrorCallback(ErrorCallback /*callback*/) override {}
  // Ignores the input and calls back before it returns, so the output callback must be set before
  // the first Decode. The lists are channel 0 with three samples and channel 1 with two.
  void Decode(const uint8_t* /*data*/, int /*size*/) override {
    output_({{1, 2, 3}, {4, 5}});
  }
  void Finish() override {}

 private:
  OutputCallback output_;
};

class TestAsyncAudioDecoderCreator : public AsyncAudioDecoderCreator {
 public:
  Res Create(int audio_type, int /*channel_count*/,
             std::unique_ptr<AsyncAudioDecoder>* decoder) override {
    // This status leaves the type to the regular lookup: LINEAR16 still decodes in the other tests
    // although this creator is registered for them too.
    if (audio_type != 9) return Res(UNREGISTERED_CLASS);
    *decoder = std::make_unique<UnevenDecoder>();
    return Res();
  }
};
// Registration happens at static initialization, before any test runs, and not just for the test
// below.
REGISTER_CLASS(TestAsyncAudioDecoderCreator);

TEST(AudioDecoderStreamTest, CreatorHookAndUnevenChannels) {
  // Two channels match the two lists of UnevenDecoder, so their lengths are all that is wrong. The
  // whole chunk is refused, with no shorter vector put out first.
  Output out = RunStream(SessionParams(2, 16000, 9), {Audio("x")});
  EXPECT_TRUE(out.objects.empty());
  EXPECT_TRUE(out.end.Is(UNEXPECTED_INPUT));
  EXPECT_STREQ(out.end.Message(),
               "Trying to interleave audio channels with differing numbers of "
               "frames.  Channel 0 = 3; Channel 1 = 2");
}

}  // namespace
}  // namespace vesko
