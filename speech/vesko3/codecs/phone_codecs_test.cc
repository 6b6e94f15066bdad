// The phone recognizer's codecs and its audio decoder stream: float and Opus
// audio, the codecs it lacks, the creator hooks and decoder initialization.
#include <opus.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/codecs/async_audio_decoder.h"
#include "speech/vesko3/codecs/audio_decoder_stream.h"
#include "speech/vesko3/codecs/float_stream_decoder.h"
#include "speech/vesko3/codecs/opus_stream_decoder.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string FloatBytes(const std::vector<float>& samples) {
  // The bytes are the host's own float representation, four per sample, so 5 samples give 20
  // bytes.
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Hands out a fixed list of byte chunks, then END_OF_STREAM.
class ScriptStream : public InputStream {
 public:
  explicit ScriptStream(std::vector<std::string> chunks)
      : chunks_(std::move(chunks)) {}
  Res Read(ObjectPtr* out) override {
    // Further calls keep answering END_OF_STREAM and leave *out alone.
    if (next_ >= chunks_.size()) return Res(END_OF_STREAM);
    *out = std::make_shared<String>(chunks_[next_++]);
    return Res();
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// What one run of the stream gave; end is Read's final status, END_OF_STREAM after a normal finish
// or else the error that stopped it.
struct Output {
  std::vector<float> samples;  // all decoded vectors, concatenated
  int vectors = 0;
  Res end;
};

// Runs the chunks through a whole AudioDecoderStream, from Init and Connect to Close, and collects
// what Read returns. audio_type is an int so that a test can pass a bare number such as 9. Samples
// are joined across vectors, so the result doesn't depend on how the stream groups them.
Output RunStream(int audio_type, int channels, std::vector<std::string> chunks) {
  Params params;
  auto* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_channel_count(channels);
  session->set_sample_rate(16000);
  session->set_type(static_cast<RecognizerSessionParams::AudioType>(audio_type));
  AudioDecoderStream stream;
  EXPECT_FALSE(stream.Init(params).IsError());
  EXPECT_FALSE(
      stream.Connect(std::make_shared<ScriptStream>(std::move(chunks))).IsError());
  Output output;
  for (;;) {
    ObjectPtr object;
    output.end = stream.Read(&object);
    // END_OF_STREAM counts as an error here, so a normal end and a failure both leave the loop,
    // and output.end tells them apart.
    if (output.end.IsError()) break;
    auto vector = std::dynamic_pointer_cast<const Vector<float>>(object);
    if (vector == nullptr) continue;
    ++output.vectors;
    output.samples.insert(output.samples.end(), vector->values.begin(),
                          vector->values.end());
  }
  EXPECT_FALSE(stream.Close().IsError());
  return output;
}

// Cuts bytes into chunks of size bytes (the last one shorter).
std::vector<std::string> Chunks(const std::string& bytes, size_t size) {
  std::vector<std::string> chunks;
  // size must be above 0, or i would never advance. Empty bytes give no chunks; 20 bytes cut by 3
  // give six chunks of 3 and one of 2.
  for (size_t i = 0; i < bytes.size(); i += size) {
    chunks.push_back(bytes.substr(i, size));
  }
  return chunks;
}

// Full scale 1.0 corresponds to 32768, one more than the largest 16-bit value, so 1.0 must clamp
// to 32767 while -1.0 fits exactly. Halves round away from zero: 2.5 gives 3, where rounding to
// even would give 2. NaN becomes 0, and infinities clamp like other values out of range.
TEST(FloatStreamDecoderTest, ScalesRoundsAndClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    float expected;
  } cases[] = {
      {0.25f, 8192},       {-0.25f, -8192},        {1.0f, 32767},
      {-1.0f, -32768},     {0.5f, 16384},          {2.0f, 32767},
      {-2.0f, -32768},     {inf, 32767},           {-inf, -32768},
      {std::nanf(""), 0},  {1e30f, 32767},         {2.5f / 32768, 3},
      {-2.5f / 32768, -3}, {0.4f / 32768, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatSampleToPcmScale(c.x), c.expected) << c.x;
  }
}

TEST(FloatStreamDecoderTest, RegisteredAndSplitsChannelsAcrossChunks) {
  StreamDecoder* created = nullptr;
  ASSERT_FALSE(ObjectRegistry::Instance::get()
                   ->Instantiate("FloatStreamDecoder", &created)
                   .IsError());
  // Takes over the raw pointer that Instantiate filled in, so the decoder is freed when the test
  // ends.
  std::unique_ptr<StreamDecoder> decoder(created);
  ASSERT_TRUE(decoder->SetNumChannels(2));
  // Two interleaved frames of 8 bytes each. The first call gets 5 bytes and the second 11, of
  // which 3 finish the first frame and 8 are the second.
  const std::string bytes = FloatBytes({0.25f, -0.25f, 1.0f, -3.0f});
  ChannelList first, second;
  // The first frame ends inside the second chunk.
  decoder->Decode(reinterpret_cast<const uint8_t*>(bytes.data()), 5, &first);
  decoder->Decode(reinterpret_cast<const uint8_t*>(bytes.data()) + 5,
                  static_cast<int>(bytes.size()) - 5, &second);
  // No frame was complete, so not even empty channel vectors were added.
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_THAT(second[0], ElementsAre(8192.0f, 32767.0f));
  EXPECT_THAT(second[1], ElementsAre(-8192.0f, -32768.0f));
}

TEST(PhoneAudioDecoderStreamTest, DecodesFloat32Audio) {
  // Cutting the 20 bytes by 3 leaves no chunk with a whole 4-byte sample, so each value has to be
  // pieced together from several chunks.
  Output out = RunStream(RecognizerSessionParams::FLOAT32, 1,
                   Chunks(FloatBytes({0.25f, -0.5f, 0.0f, 1.5f, -1.0f}), 3));
  EXPECT_THAT(out.samples, ElementsAre(8192.0f, -16384.0f, 0.0f, 32767.0f, -32768.0f));
  EXPECT_TRUE(out.end.Is(END_OF_STREAM));
}

// 440 Hz at 16000 samples per second, at a quarter of full scale.
std::vector<int16_t> Tone(int samples) {
  std::vector<int16_t> pcm(samples);
  for (int i = 0; i < samples; ++i) {
    // 8192 is a quarter of 32768; one period is about 36 samples.
    pcm[i] = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 440 * i / 16000.0));
  }
  return pcm;
}

// The tone as 20 ms Opus packets, each behind its little-endian size.
std::string OpusStream(const std::vector<int16_t>& pcm) {
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::string stream;
  unsigned char packet[1500];
  // 320 samples are 20 ms at 16000 per second. A shorter remainder is left out, so a caller that
  // compares lengths needs a multiple of 320.
  for (size_t start = 0; start + 320 <= pcm.size(); start += 320) {
    const int size = opus_encode(encoder, pcm.data() + start, 320, packet, sizeof(packet));
    EXPECT_GT(size, 0);
    stream.push_back(static_cast<char>(size & 0xff));
    stream.push_back(static_cast<char>(size >> 8));
    stream.append(reinterpret_cast<const char*>(packet), size);
  }
  opus_encoder_destroy(encoder);
  return stream;
}

// The largest normalised correlation of decoded against original over
// decoder delays of up to 25 ms.
double BestCorrelation(const std::vector<int16_t>& original,
                       const std::vector<float>& decoded) {
  // Starting at 0 means that silence, or a signal that only correlates negatively, scores 0.
  double best = 0;
  // Each lag pairs original[i] with decoded[i + lag] and sums only where both exist. Dividing by
  // sqrt(xx * yy) gives 1 for equal shapes whatever their loudness, so the score says nothing
  // about gain.
  for (int lag = 0; lag <= 400; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + lag < decoded.size() && i < original.size(); ++i) {
      xy += static_cast<double>(original[i]) * decoded[i + lag];
      xx += static_cast<double>(original[i]) * original[i];
      yy += static_cast<double>(decoded[i + lag]) * decoded[i + lag];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

TEST(PhoneAudioDecoderStreamTest, DecodesOpusPacketsSplitAnywhere) {
  // One second is exactly 50 packets of 320 samples, so the decoded count can be compared with the
  // input's.
  const std::vector<int16_t> tone = Tone(16000);
  const std::string stream = OpusStream(tone);
  // Chunks of 1 byte split every size prefix; 333 bytes split packets.
  for (size_t chunk : {size_t{1}, size_t{333}, stream.size()}) {
    Output out = RunStream(RecognizerSessionParams::OPUS, 1, Chunks(stream, chunk));
    EXPECT_TRUE(out.end.Is(END_OF_STREAM)) << out.end;
    EXPECT_EQ(out.samples.size(), tone.size()) << chunk;
    // Opus is lossy, so the samples are compared by shape and not by value.
    EXPECT_GT(BestCorrelation(tone, out.samples), 0.9) << chunk;
  }
}

TEST(PhoneAudioDecoderStreamTest, CodecTable) {
  struct Case {
    int audio_type;
    int channels;
    int code;  // 0: created
    const char* message;
  } cases[] = {
      {RecognizerSessionParams::LINEAR16, 1, 0, ""},
      {RecognizerSessionParams::FLOAT32, 2, 0, ""},
      {RecognizerSessionParams::OPUS, 2, 0, ""},
      {RecognizerSessionParams::OPUS, 3, INITIALIZATION_ERROR,
       "StreamDecoder OpusStreamDecoder doesn't support 3 channels."},
      {RecognizerSessionParams::FLAC, 1, UNREGISTERED_CLASS, "FlacStreamDecoder"},
      {RecognizerSessionParams::WEBM_OPUS, 1, INITIALIZATION_ERROR,
       "Non-sandboxed decoder not available for 11"},
      {RecognizerSessionParams::MKV, 1, INITIALIZATION_ERROR,
       "Non-sandboxed decoder not available for 12"},
      {RecognizerSessionParams::MP3, 1, INITIALIZATION_ERROR,
       "Non-sandboxed decoder not available for 13"},
      {99, 1, INITIALIZATION_ERROR, "Non-sandboxed decoder not available for 99"},
  };
  // The creators registered further down are asked for these rows too, but they decline everything
  // except type 9.
  for (const Case& c : cases) {
    std::unique_ptr<AsyncAudioDecoder> decoder;
    Res status = CreateAsyncAudioDecoder(c.audio_type, c.channels, &decoder);
    if (c.code == 0) {
      EXPECT_FALSE(status.IsError()) << c.audio_type << ": " << status;
      EXPECT_NE(decoder, nullptr);
    } else {
      EXPECT_TRUE(status.Is(c.code)) << c.audio_type << ": " << status;
      // Only part of the message has to match, so the class name is enough for the FLAC row.
      EXPECT_THAT(status.Message(), HasSubstr(c.message));
    }
  }
  // The same failure reaches the stream's reader at the first chunk.
  Output out = RunStream(RecognizerSessionParams::MP3, 1, {"abc"});
  // RunStream also expects Init and Connect to succeed, so the unsupported type shows up only in
  // Read's status.
  EXPECT_TRUE(out.end.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(out.end.Message(), "Non-sandboxed decoder not available for 13");
}

// The creator hooks: each records that it was asked; the combined one
// provides a decoder for audio type 9, whose initialization fails while
// g_init_status is an error.
std::vector<std::string> g_creators_asked;
// Shared by all ScriptedDecoder objects. Init returns whatever it holds at that moment, so a test
// sets it before RunStream.
Res g_init_status;
int g_decoders_destroyed = 0;

class ScriptedDecoder : public AsyncAudioDecoder {
 public:
  ~ScriptedDecoder() override { ++g_decoders_destroyed; }
  void SetOutputCallback(OutputCallback callback) override {
    output_ = std::move(callback);
  }
  void SetErrorCallback(ErrorCallback /*callback*/) override {}
  Res Init() override { return g_init_status; }
  void Decode(const uint8_t* /*data*/, int size) override {
    // Answers a chunk with one channel holding a 7 for each byte, so the sample count shows how
    // many bytes arrived. SetOutputCallback has to come first, as output_ is called
    // unconditionally. Nothing is held back, which leaves Finish no work.
    output_({std::vector<float>(size, 7.0f)});
  }
  void Finish() override {}

 private:
  OutputCallback output_;
};

// kIndex picks both the recorded name and the behaviour, so it must agree with the name given to
// REGISTER_CLASS_AS below.
template <int kIndex>
class RecordingCreator : public AsyncAudioDecoderCreator {
 public:
  Res Create(int audio_type, int /*channel_count*/,
             std::unique_ptr<AsyncAudioDecoder>* decoder) override {
    static constexpr const char* kNames[] = {
        "TestAsyncAudioDecoderCreator", "CombinedSandboxAsyncAudioDecoderCreator",
        "CustomSandboxAsyncAudioDecoderCreator"};
    // Calls made by other tests in this program are recorded too, so a test that checks the list
    // clears it first.
    g_creators_asked.push_back(kNames[kIndex]);
    // UNREGISTERED_CLASS is how a creator declines and lets the search go on to the next one.
    if (kIndex != 1 || audio_type != 9) return Res(UNREGISTERED_CLASS, "not mine");
    *decoder = std::make_unique<ScriptedDecoder>();
    return Res();
  }
};
REGISTER_CLASS_AS(RecordingCreator<0>, "TestAsyncAudioDecoderCreator");
REGISTER_CLASS_AS(RecordingCreator<1>, "CombinedSandboxAsyncAudioDecoderCreator");
REGISTER_CLASS_AS(RecordingCreator<2>, "CustomSandboxAsyncAudioDecoderCreator");

TEST(PhoneAudioDecoderStreamTest, CreatorsInOrderAndDecoderInitialization) {
  // Declined by all three, in order, then the built-in codec.
  g_creators_asked.clear();
  std::unique_ptr<AsyncAudioDecoder> decoder;
  EXPECT_FALSE(CreateAsyncAudioDecoder(0, 1, &decoder).IsError());
  EXPECT_THAT(g_creators_asked,
              ElementsAre("TestAsyncAudioDecoderCreator",
                          "CombinedSandboxAsyncAudioDecoderCreator",
                          "CustomSandboxAsyncAudioDecoderCreator"));

  // Provided by the combined creator: the custom one is not asked.
  g_creators_asked.clear();
  g_init_status = Res();
  Output out = RunStream(9, 1, {"abc"});
  // The exact list also shows that the stream asked for its decoder only once.
  EXPECT_THAT(g_creators_asked,
              ElementsAre("TestAsyncAudioDecoderCreator",
                          "CombinedSandboxAsyncAudioDecoderCreator"));
  EXPECT_THAT(out.samples, ElementsAre(7.0f, 7.0f, 7.0f));
  EXPECT_TRUE(out.end.Is(END_OF_STREAM));

  // A failing initialization destroys the new decoder and is what the
  // reader gets; nothing was decoded.
  g_init_status = Res(GENERIC_STREAM_FAILURE, "no codec service");
  // The run above has added to this count, so it starts again from 0.
  g_decoders_destroyed = 0;
  out = RunStream(9, 1, {"abc", "def"});
  EXPECT_EQ(out.vectors, 0);
  EXPECT_TRUE(out.end.Is(GENERIC_STREAM_FAILURE));
  EXPECT_STREQ(out.end.Message(), "no codec service");
  // One and not two: the second chunk doesn't lead to another attempt at creating a decoder.
  EXPECT_EQ(g_decoders_destroyed, 1);
}

}  // namespace
}  // namespace vesko
