/*
 * Checks the framer from the outside, by feeding it scripted vectors and signals and comparing the
 * tags, indices, start times and samples of the frames that come out. Samples makes vectors whose
 * values count upward, so the first and last value of a frame show which stretch of input it
 * covers. MakeParams supplies the session rate, and RunFramer performs Init, Connect and the reads
 * in the order the framer needs. Most input lengths are chosen to complete the last expected frame
 * exactly, so a miscount by one sample changes the result.
 */
#include "speech/vesko3/frontend/framer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::ScriptedStream;

// Samples counting up from first, tagged when tag is not empty.
ObjectPtr Samples(int32_t count, float first = 0.0f, std::string tag = "") {
  std::vector<float> values(count);
  // Each value is its own position plus first, which lets consecutive vectors continue one count:
  // Samples(200) followed by Samples(361, 200) runs from 0 to 560.
  for (int32_t i = 0; i < count; ++i) values[i] = first + i;
  if (tag.empty()) return std::make_shared<Vector<float>>(std::move(values));
  auto tagged = std::make_shared<TaggedObject<Vector<float>>>(std::move(tag));
  tagged->values = std::move(values);
  return tagged;
}

Params MakeParams(float rate, const FramerParams& framer = FramerParams()) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(rate);
  *params.MutableExtension(FramerParams::id) = framer;
  return params;
}

struct Output {
  std::string tag;
  int32_t index;
  int64_t start;
  std::vector<float> values;
};

// Runs the framer over input; signals appear with index -1.
std::vector<Output> RunFramer(const Params& params, std::vector<ObjectPtr> input) {
  // Connect has to follow Init, because Init decides whether a channel selector sits in front of
  // the framer.
  auto framer = std::make_shared<Framer>();
  framer->set_name("framer");
  Res res = framer->Init(params);
  EXPECT_TRUE(res.ok()) << res.ToString();
  EXPECT_TRUE(
      framer->Connect(std::make_shared<ScriptedStream>(std::move(input))).ok());
  std::vector<Output> outputs;
  ObjectPtr object;
  while (framer->Read(&object).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      // The values are copied out, so they outlast the frame object that the next Read replaces.
      outputs.push_back({TagOf(object), frame->index, frame->timestamp,
                         frame->channels[0]});
    } else {
      outputs.push_back({"", -1, 0, {}});
    }
  }
  return outputs;
}

TEST(FramerTest, FramesAt16kHz) {
  // A 25 ms frame at 16 kHz is 400 samples and the padding adds one, so 400 samples are one short
  // of a frame.
  EXPECT_TRUE(RunFramer(MakeParams(16000), {Samples(400)}).empty());
  std::vector<Output> one = RunFramer(MakeParams(16000), {Samples(401)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].values.size(), 401u);
  EXPECT_EQ(one[0].values.front(), 0.0f);
  // 200 + 0 + 361 = 561 samples, which is 401 for the first frame and a step of 160 for the
  // second. The empty vector in between must leave the count alone.
  std::vector<Output> two =
      RunFramer(MakeParams(16000), {Samples(200), Samples(0), Samples(361, 200)});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].start, 0);
  EXPECT_EQ(two[1].start, 10000000);
  EXPECT_EQ(two[1].index, 1);
  // The newest 401 samples, oldest first.
  EXPECT_EQ(two[1].values.front(), 160.0f);
  EXPECT_EQ(two[1].values.back(), 560.0f);

  FramerParams no_pad;
  no_pad.set_pad_for_preemphasis(false);
  std::vector<Output> plain = RunFramer(MakeParams(16000, no_pad), {Samples(400)});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].values.size(), 400u);
}

TEST(FramerTest, StepLargerThanFrameDropsSamplesBetween) {
  FramerParams wide;
  wide.set_frame_size_ms(1);  // 8 samples at 8 kHz
  wide.set_frame_step_ms(2);  // 16 samples
  wide.set_pad_for_preemphasis(false);
  // Frames are complete after 8, 24 and 40 samples and cover 0 to 7, 16 to 23 and 32 to 39.
  // Samples such as 8 to 15 are consumed but appear in no frame.
  std::vector<Output> out = RunFramer(MakeParams(8000, wide), {Samples(40)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].values.front(), 0.0f);
  EXPECT_EQ(out[1].values.front(), 16.0f);
  EXPECT_EQ(out[1].values.back(), 23.0f);
  EXPECT_EQ(out[2].values.front(), 32.0f);
}

TEST(FramerTest, SkipAndInsertAtUtteranceStart) {
  FramerParams skip;
  skip.set_skip_initial_ms(20);  // 160 samples at 8 kHz
  // A frame at 8 kHz is 200 + 1 samples, so 160 skipped and 201 framed use up the 361 of each
  // utterance. In the first one the skip runs across the vector boundary at 100.
  std::vector<Output> skipped = RunFramer(
      MakeParams(8000, skip),
      {Samples(100), Samples(261, 100), testing_util::End(), Samples(361)});
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].values.front(), 160.0f);
  EXPECT_EQ(skipped[1].index, -1);
  // Skipping applies again after the utterance end.
  EXPECT_EQ(skipped[2].values.front(), 160.0f);
  EXPECT_EQ(skipped[2].index, 0);

  FramerParams insert;
  insert.set_skip_initial_ms(-20);
  // 160 zeros and the 41 real samples make up one frame of 201, so the real ones begin at position
  // 160. The empty vector holds no sample, so the zeros go in with the second one.
  std::vector<Output> inserted =
      RunFramer(MakeParams(8000, insert), {Samples(0), Samples(41, 1)});
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].values[159], 0.0f);
  EXPECT_EQ(inserted[0].values[160], 1.0f);
  EXPECT_EQ(inserted[0].values[200], 41.0f);
}

TEST(FramerTest, UtteranceEndDropsPendingSamplesAndTagsAreSeparate) {
  // Before the utterance end, tag a has 150 samples and tag b has 200, both short of 201, so the
  // first output is the signal. Afterwards a gets 100 + 101 and b gets 180 + 21, one frame each,
  // and 80 more samples give b its second frame. Samples left over from before would make these
  // frames come earlier.
  std::vector<Output> out =
      RunFramer(MakeParams(8000),
          {Samples(150, 0, "a"), Samples(200, 1000, "b"), testing_util::End(),
           Samples(100, 0, "a"), Samples(101, 100, "a"), Samples(180, 0, "b"),
           Samples(21, 180, "b"), Samples(80, 201, "b")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].index, -1);
  EXPECT_EQ(out[1].tag, "a");
  EXPECT_EQ(out[1].index, 0);
  EXPECT_EQ(out[1].start, 0);
  EXPECT_EQ(out[1].values.front(), 0.0f);
  EXPECT_EQ(out[2].tag, "b");
  EXPECT_EQ(out[2].index, 0);
  EXPECT_EQ(out[3].tag, "b");
  EXPECT_EQ(out[3].index, 1);
  EXPECT_EQ(out[3].start, 10000000);
}

TEST(FramerTest, InitFailures) {
  // The first case expects an explicit own rate of 0 to win over the session's 8000, which holds
  // where SPEECH_PHONE_RECOGNIZER is not defined, since presence decides there.
  const struct {
    const char* name;
    float session_rate;
    std::function<void(FramerParams*)> set;
    std::string message;  // empty: only the code is checked
  } cases[] = {
      {"own rate 0", 8000, [](FramerParams* f) { f->set_sample_rate(0); },
       "sample_rate must be positive"},
      {"session rate 0", 0, [](FramerParams*) {}, "sample_rate must be positive"},
      {"empty frame", 8000,
       [](FramerParams* f) {
         f->set_frame_size_ms(0);
         // The padding has to go too, since a frame of 0 samples plus one of padding still has the
         // permitted length 1.
         f->set_pad_for_preemphasis(false);
       },
       ""},
      {"negative padding", 8000, [](FramerParams* f) { f->set_pad_for_preemphasis_samples(-5); },
       ""},
      {"no step", 8000, [](FramerParams* f) { f->set_frame_step_ms(0); },
       "framer: frame_step_ms 0 gives a step of 0 samples at 8000 Hz; it must give at least 1."},
      {"a step under one sample", 16000, [](FramerParams* f) { f->set_frame_step_ms(0.01f); },
       "framer: frame_step_ms 0.01 gives a step of 0 samples at 16000 Hz; it must give at least "
       "1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer framer;
    framer.set_name("framer");
    FramerParams params;
    c.set(&params);
    const Res res = framer.Init(MakeParams(c.session_rate, params));
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    if (!c.message.empty()) EXPECT_EQ(std::string(res.Message()), c.message);
  }
  Framer framer;
  FramerParams own_rate;
  own_rate.set_sample_rate(16000);
  ASSERT_TRUE(framer.Init(MakeParams(8000, own_rate)).ok());
  // 25 ms at the framer's own 16000 Hz; the session's 8000 Hz would give 200.
  EXPECT_EQ(framer.settings().frame_samples, 400);
  // The shortest step: one sample.
  FramerParams one;
  // 0.125 ms at 8 kHz is one sample, so the frames are complete after 201, 202 and 203 samples.
  one.set_frame_step_ms(0.125f);
  EXPECT_EQ(RunFramer(MakeParams(8000, one), {Samples(203)}).size(), 3u);
}

TEST(FramerTest, MultiChannelInputGoesThroughChannelSelector) {
  Params params = MakeParams(8000);
  params.MutableExtension(RecognizerSessionParams::id)->set_channel_count(2);
  // Channels count from 0, so this picks the second of the two. The 402 interleaved values leave
  // 201 samples in it, exactly one frame.
  params.MutableExtension(ChannelParams::id)->add_channel(1);
  // 402 interleaved samples: channel 1 holds 1, 3, 5, ….
  std::vector<Output> out = RunFramer(params, {Samples(402)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].values.front(), 1.0f);
  EXPECT_EQ(out[0].values.back(), 401.0f);

  Framer framer;
  // The framing values are still valid here, so the error comes from the selector's Init, which
  // Framer::Init passes on.
  params.MutableExtension(ChannelParams::id)->set_channel(0, 5);
  EXPECT_EQ(framer.Init(params).code(), INITIALIZATION_ERROR);
}

}  // namespace
}  // namespace vesko
