/*
 * Runs EndpointerStream over scripted frames and signals and checks what is decided as well as
 * when. RunStream drives a stream through Init, Connect and Read until an error, and writes each
 * decision as a string: "3=1@11" means that frame 3 is speech and was decided when frame 11
 * arrived. Threshold configurations decide a frame on its own arrival. Smoothed ones hold frames
 * back, so their expectations also name the later frame, or the signal, that settles them.
 */
#include "speech/vesko3/frontend/endpointer_stream.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::ScriptedStream;

constexpr int64_t kFrameNs = 10000000;  // 10 ms

// A frame at index * 10 ms with the given channel-0 values.
ObjectPtr Posterior(int index, std::vector<float> values) {
  // The timestamp follows from the index, and RunStream relies on this when it checks that a
  // decision kept the time of its frame. The dimension is the number of values, so a test can make
  // a frame too short on purpose.
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  frame->timestamp = index * kFrameNs;
  frame->channels[0] = std::move(values);
  frame->dimension = static_cast<int32_t>(frame->channels[0].size());
  return frame;
}

// Frames first, first + 1, ... with one posterior each.
std::vector<ObjectPtr> Posteriors(int first, const std::vector<float>& values) {
  std::vector<ObjectPtr> out;
  for (size_t i = 0; i < values.size(); ++i) {
    out.push_back(Posterior(first + static_cast<int>(i), {values[i]}));
  }
  return out;
}

// Copies the pointers only, so both lists share the same objects afterwards.
void Append(std::vector<ObjectPtr>* to, const std::vector<ObjectPtr>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

Params WithEndpointer(const EndpointerParams& ep) {
  Params params;
  *params.MutableExtension(EndpointerParams::id) = ep;
  return params;
}

// This type has no smoother, so what comes out is the raw comparison with the threshold, one
// decision per arriving frame.
EndpointerParams Threshold(float threshold) {
  EndpointerParams ep;
  ep.set_type(EndpointerParams::THRESHOLD);
  ep.set_ep_decision_threshold(threshold);
  return ep;
}

// Output objects: decision frames as "index=value@k" where k is the frame
// whose arrival decided it (detected time / 10 ms); signals by short name.
std::vector<std::string> RunStream(const Params& params,
                                   std::vector<ObjectPtr> input,
                                   Res* end = nullptr,
                                   ResourceManager* manager = nullptr) {
  auto stream = std::make_shared<EndpointerStream>();
  stream->set_name("ep");
  // Set before Init, because Init is where a threshold reference is looked up. The pointer may
  // stay null when the parameters name no resource.
  stream->SetResourceManager(manager);
  Res init = stream->Init(params);
  EXPECT_TRUE(init.ok()) << init.ToString();
  EXPECT_TRUE(
      stream->Connect(std::make_shared<ScriptedStream>(std::move(input))).ok());
  std::vector<std::string> out;
  while (true) {
    ObjectPtr object;
    Res res = stream->Read(&object);
    if (res.IsError()) {
      // Every error ends the loop, END_OF_STREAM included. A test that cares how the stream ended
      // passes end; without it a failed read shows only as missing output.
      if (end != nullptr) *end = res;
      break;
    }
    if (auto* frame = dynamic_cast<const EndpointerFrame*>(object.get())) {
      EXPECT_EQ(frame->Dimension(), 1);
      EXPECT_EQ(frame->timestamp, frame->index * kFrameNs);
      out.push_back(absl::StrCat(frame->index, "=", frame->channels[0][0], "@",
                                 frame->detected_time / kFrameNs));
    } else {
      out.push_back(testing_util::Describe(object));
    }
  }
  return out;
}

// The decision values of the frames only.
std::vector<float> Values(const std::vector<std::string>& described) {
  // Signal descriptions have no '=' and are skipped. In "12=1@33" the '=' is at 2 and the '@' at
  // 4, so one character from position 3 on is parsed.
  std::vector<float> values;
  for (const std::string& d : described) {
    const size_t eq = d.find('=');
    if (eq == std::string::npos) continue;
    values.push_back(std::stof(d.substr(eq + 1, d.find('@') - eq - 1)));
  }
  return values;
}

// Covers the three ways a posterior reaches the comparison: as it is, as one minus itself, and as
// a running product. The product case ends with a posterior of 1.0 that is still non-speech, which
// shows that a non-speech decision does not restart the product.
TEST(EndpointerStreamTest, ThresholdDecisionsAreImmediate) {
  struct Case {
    const char* name;
    EndpointerParams params;
    std::vector<float> posteriors;
    std::vector<float> expected;
  };
  EndpointerParams inverted = Threshold(0.96f);
  inverted.set_invert_posterior(true);
  EndpointerParams product = Threshold(0.96f);
  product.set_no_stop_probs(true);
  const Case cases[] = {
      // Equality is non-speech.
      {"threshold", Threshold(0.96f), {0.96f, 0.97f, 0.5f}, {0, 1, 0}},
      // 1 - 0.03 = 0.97.
      {"inverted", inverted, {0.03f, 0.97f}, {1, 0}},
      // 0.99, 0.9801, 0.970299, 0.96059601, then 0.9509900499.
      {"product", product, {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 1.0f},
       {1, 1, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out =
        RunStream(WithEndpointer(c.params), Posteriors(0, c.posteriors));
    EXPECT_EQ(Values(out), c.expected) << c.name;
    // Each frame is decided by its own arrival.
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_THAT(out[i], ::testing::EndsWith(absl::StrCat("@", i))) << c.name;
    }
  }
}

// Frame 4 brings the product to about 0.951, below 0.96. Had it survived the utterance end, frame
// 5 would be compared as about 0.941 and be non-speech; starting again from 1, frames 5 and 6 give
// 0.99 and 0.9801.
TEST(EndpointerStreamTest, PosteriorProductRestartsAtUtteranceEnd) {
  EndpointerParams product = Threshold(0.96f);
  product.set_no_stop_probs(true);
  std::vector<ObjectPtr> input =
      Posteriors(0, {0.99f, 0.99f, 0.99f, 0.99f, 0.99f});
  input.push_back(testing_util::End());
  Append(&input, Posteriors(5, {0.99f, 0.99f}));
  EXPECT_THAT(RunStream(WithEndpointer(product), input),
              ElementsAre("0=1@0", "1=1@1", "2=1@2", "3=1@3", "4=0@4", "E",
                          "5=1@5", "6=1@6"));
}

TEST(EndpointerStreamTest, DecayScalesPosteriorsAfterLongSpeechRuns) {
  // 0.9 scaled by 100 / run stays above 0.61 up to a run of 147.
  EndpointerParams decay = Threshold(0.61f);
  decay.set_ep_decision_decay_frames(100);
  std::vector<float> posteriors(152, 0.9f);
  std::vector<float> values =
      Values(RunStream(WithEndpointer(decay), Posteriors(0, posteriors)));
  ASSERT_EQ(values.size(), 152u);
  // Frame i follows a run of i speech decisions. Frame 147 is therefore compared as 0.9 * 100 /
  // 147, about 0.612, and frame 148 as 0.9 * 100 / 148, about 0.608, which falls below the
  // threshold and ends the run.
  for (int i = 0; i <= 147; ++i) EXPECT_EQ(values[i], 1.0f) << i;
  EXPECT_EQ(values[148], 0.0f);
  // The run restarted: no scaling.
  EXPECT_EQ(values[149], 1.0f);
  EXPECT_EQ(values[150], 1.0f);

  // The frame after exactly 100 speech decisions is not scaled: with 0.9 and
  // a threshold of 0.899, scaling by 100/101 would already drop it.
  EndpointerParams tight = Threshold(0.899f);
  tight.set_ep_decision_decay_frames(100);
  values = Values(RunStream(WithEndpointer(tight),
                            Posteriors(0, std::vector<float>(103, 0.9f))));
  EXPECT_EQ(values[100], 1.0f);
  // This frame follows a run of 101, so it is compared as about 0.891 and drops. Its non-speech
  // decision restarts the run, and the next frame passes unscaled.
  EXPECT_EQ(values[101], 0.0f);
  EXPECT_EQ(values[102], 1.0f);
}

// Uses the default parameters, which select the hysteresis smoother. The expectations check its
// delays through the stream, including how decisions are matched to the oldest held frames.
TEST(EndpointerStreamTest, HysteresisTraceWithDetectionFrames) {
  // Sixty speech frames, then silence; the utterance end decides the rest.
  std::vector<float> posteriors(130, 0.0f);
  for (int i = 0; i < 60; ++i) posteriors[i] = 1.0f;
  std::vector<ObjectPtr> input = Posteriors(0, posteriors);
  input.push_back(testing_util::End());
  std::vector<std::string> out = RunStream(WithEndpointer(EndpointerParams()), input);
  ASSERT_EQ(out.size(), 131u);
  for (int k = 0; k < 130; ++k) {
    // Frames 0 to 11 wait until the onset is confirmed at frame 11, and speech up to 97 is then
    // decided on arrival. Non-speech runs 22 frames behind: frame 98 is decided at 120 and frame
    // 107 at 129. Frames 108 to 129 are still held when the utterance end comes, and their
    // detected time is that of the newest frame, 129.
    const int at = k <= 11 ? 11 : (k <= 97 ? k : (k <= 107 ? k + 22 : 129));
    EXPECT_EQ(out[k], absl::StrCat(k, "=", k <= 97 ? 1 : 0, "@", at));
  }
  EXPECT_EQ(out[130], "E");
}

// A signal must not overtake frames that came before it. The first start arrives after frame 4 but
// can leave only once frame 4 is decided, at frame 26. It decides nothing itself and does not
// restart the smoother: frame 5 is still decided 22 frames later, at 27.
TEST(EndpointerStreamTest, SignalsKeepTheirPlaceAmongHeldFrames) {
  // Silence only: frame k is decided when frame k + 22 arrives.
  std::vector<ObjectPtr> input = Posteriors(0, std::vector<float>(5, 0.0f));
  input.push_back(testing_util::Start());
  Append(&input, Posteriors(5, std::vector<float>(25, 0.0f)));
  input.push_back(testing_util::End());
  input.push_back(testing_util::Start());
  Append(&input, Posteriors(0, std::vector<float>(3, 0.0f)));
  input.push_back(testing_util::End());
  std::vector<std::string> out =
      RunStream(WithEndpointer(EndpointerParams()), input);
  std::vector<std::string> expected;
  for (int k = 0; k < 5; ++k) expected.push_back(absl::StrCat(k, "=0@", k + 22));
  expected.push_back("S");
  for (int k = 5; k < 30; ++k) {
    // Frames 5 to 7 get their usual delay within the 30 frames. From frame 8 on, the frame 22
    // places later never arrives, so the utterance end decides them with the time of frame 29.
    expected.push_back(absl::StrCat(k, "=0@", k <= 7 ? k + 22 : 29));
  }
  expected.push_back("E");
  expected.push_back("S");
  // Numbering restarted after the end: all three wait for the second end.
  for (int k = 0; k < 3; ++k) expected.push_back(absl::StrCat(k, "=0@2"));
  expected.push_back("E");
  EXPECT_EQ(out, expected);
}

TEST(EndpointerStreamTest, FlushSignals) {
  // An end-of-segment flush decides the held frames and restarts.
  std::vector<ObjectPtr> input = Posteriors(0, {0.0f, 0.0f});
  input.push_back(std::make_shared<FlushSignal>(true));
  Append(&input, Posteriors(2, {0.0f}));
  // The status tells a plain end of input from a failed read. Frame 2 is missing from the expected
  // output because the end of the stream, unlike an utterance end, does not decide held frames.
  Res end;
  EXPECT_THAT(RunStream(WithEndpointer(EndpointerParams()), input, &end),
              ElementsAre("0=0@1", "1=0@1", "Fs"));
  EXPECT_EQ(end.code(), END_OF_STREAM);

  // Any other flush fails the read.
  input = Posteriors(0, {0.0f});
  input.push_back(std::make_shared<FlushSignal>(false));
  // Frame 0 is still held when the flush fails, so not even its decision comes out.
  EXPECT_TRUE(RunStream(WithEndpointer(EndpointerParams()), input, &end).empty());
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(std::string(end.Message()),
              HasSubstr("Found unexpected FlushSignal (EndOFSegment = False)."));
}

TEST(EndpointerStreamTest, FilterShortSpeechSmoother) {
  EndpointerParams filter;
  filter.set_type(EndpointerParams::FILTER_SHORT_SPEECH);
  filter.set_ep_decision_threshold(0.5f);
  // onset_confirm_dur 0.075 / 0.01 gives a minimum run of 7.
  std::vector<float> posteriors = {1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<ObjectPtr> input = Posteriors(0, posteriors);
  input.push_back(testing_util::End());
  std::vector<std::string> out = RunStream(WithEndpointer(filter), input);
  std::vector<std::string> expected;
  // The first run has six speech frames, one short of the minimum, so the silence at frame 6 turns
  // all of them into non-speech and leaves with them. The second run reaches seven at frame 13 and
  // is released as speech. Frame 14 passes at once because the filter no longer holds anything
  // after a long enough run.
  for (int k = 0; k < 7; ++k) expected.push_back(absl::StrCat(k, "=0@6"));
  for (int k = 7; k < 14; ++k) expected.push_back(absl::StrCat(k, "=1@13"));
  expected.push_back("14=0@14");
  expected.push_back("E");
  EXPECT_EQ(out, expected);
}

// The anchor is the hotword start minus the delta, here 500 - 200 = 300 ms. It replaces the
// posterior comparison and the smoother: frames before it are non-speech and frames from it on are
// speech, with equality counting as speech.
TEST(EndpointerStreamTest, HotwordAnchorForcesSpeechFromItsStart) {
  Params params = WithEndpointer(EndpointerParams());
  params.MutableExtension(EndpointerParams::id)
      ->set_hotword_start_of_speech_delta_ms(200);
  RecognizerSessionParams* session =
      params.MutableExtension(RecognizerSessionParams::id);
  session->set_decode_and_drop_preamble_audio(true);
  session->set_hotword_start_time_ms(500);

  // Posteriors are ignored; speech from 300 ms on, decided at once.
  std::vector<ObjectPtr> input;
  auto early = std::make_shared<Frame>();
  early->index = 29;
  early->timestamp = 299999999;  // still below 300 ms
  early->SetDimension(1);
  early->channels[0][0] = 1.0f;
  input.push_back(Posterior(28, {1.0f}));
  input.push_back(early);
  input.push_back(Posterior(30, {0.0f}));
  input.push_back(Posterior(31, {0.0f}));
  // Driven by hand instead of through RunStream, whose timestamp check would reject the early
  // frame: index 29 stands for 290 ms there, not for one nanosecond below 300 ms. The accessors
  // checked below also need the stream itself.
  auto stream = std::make_shared<EndpointerStream>();
  stream->set_name("ep");
  ASSERT_TRUE(stream->Init(params).ok());
  EXPECT_EQ(stream->forced_speech_start_ms(), 300);
  EXPECT_FALSE(stream->has_smoother());
  ASSERT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(input)).ok());
  std::vector<float> values;
  ObjectPtr object;
  while (stream->Read(&object).ok()) {
    values.push_back(static_cast<const Frame*>(object.get())->channels[0][0]);
  }
  EXPECT_EQ(values, (std::vector<float>{0, 0, 1, 1}));

  // A delta larger than the start time anchors at 0.
  params.MutableExtension(EndpointerParams::id)
      ->set_hotword_start_of_speech_delta_ms(800);
  EXPECT_EQ(Values(RunStream(params, Posteriors(0, {0.0f, 0.0f}))),
            (std::vector<float>{1, 1}));

  // Without the delta, or without dropping the preamble, posteriors decide.
  struct Case {
    bool drop;
    bool delta;
  };
  // The frames lie at 400 and 410 ms, before the 500 ms that an anchor with a delta of 0 would
  // give. If forcing were active, both would be non-speech, so the speech decision at frame 41
  // shows that its posterior was used.
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    Params plain = WithEndpointer(Threshold(0.5f));
    if (c.delta) {
      plain.MutableExtension(EndpointerParams::id)
          ->set_hotword_start_of_speech_delta_ms(0);
    }
    plain.MutableExtension(RecognizerSessionParams::id)
        ->set_decode_and_drop_preamble_audio(c.drop);
    plain.MutableExtension(RecognizerSessionParams::id)
        ->set_hotword_start_time_ms(500);
    EXPECT_EQ(Values(RunStream(plain, {Posterior(40, {0.0f}),
                                       Posterior(41, {1.0f})})),
              (std::vector<float>{0, 1}));
  }
  // A delta of 0 counts as set.
  Params zero = WithEndpointer(Threshold(0.5f));
  zero.MutableExtension(EndpointerParams::id)
      ->set_hotword_start_of_speech_delta_ms(0);
  zero.MutableExtension(RecognizerSessionParams::id)
      ->set_decode_and_drop_preamble_audio(true);
  zero.MutableExtension(RecognizerSessionParams::id)
      ->set_hotword_start_time_ms(500);
  // The posteriors contradict the anchor on purpose: 490 ms is non-speech despite 1.0, and 500 ms
  // is speech despite 0.0. Forcing thus also applies to the threshold type.
  EXPECT_EQ(Values(RunStream(zero, {Posterior(49, {1.0f}),
                                    Posterior(50, {0.0f})})),
            (std::vector<float>{0, 1}));
}

TEST(EndpointerStreamTest, PosteriorDimensionAndThresholdResource) {
  ResourceManager manager;
  // Stored as a shared pointer to const. std::any keeps the exact type, and a cast to any other
  // type fails, so the const is part of what a reader has to ask for.
  auto override_params = std::make_shared<const EndpointerThresholdParams>(
      [] {
        EndpointerThresholdParams p;
        p.set_ep_decision_threshold(0.2f);
        return p;
      }());
  manager.StoreResource("ep_threshold", std::any(override_params));
  manager.StoreResource("unset", std::any(std::make_shared<const EndpointerThresholdParams>()));

  EndpointerParams ep = Threshold(0.9f);
  // The index counts from 0, so the third value is compared. The values are chosen to expose a
  // mix-up: reading an earlier one would make frame 1 speech, and keeping the stream's own 0.9
  // would make frame 0 non-speech.
  ep.set_posterior_dimension(2);
  ep.set_ep_threshold_parameter_ref("ep_threshold");
  EXPECT_EQ(Values(RunStream(WithEndpointer(ep),
                             {Posterior(0, {1.0f, 1.0f, 0.3f}),
                              Posterior(1, {1.0f, 1.0f, 0.1f})},
                             nullptr, &manager)),
            (std::vector<float>{1, 0}));

  // A resource without a threshold keeps the stream's own.
  ep.set_ep_threshold_parameter_ref("unset");
  // Built directly, because the threshold in effect can be read only from the stream, not from its
  // output.
  auto stream = std::make_shared<EndpointerStream>();
  stream->SetResourceManager(&manager);
  ASSERT_TRUE(stream->Init(WithEndpointer(ep)).ok());
  EXPECT_FLOAT_EQ(stream->threshold(), 0.9f);

  // A missing resource fails Init with the lookup's status.
  ep.set_ep_threshold_parameter_ref("missing");
  stream = std::make_shared<EndpointerStream>();
  stream->SetResourceManager(&manager);
  EXPECT_EQ(stream->Init(WithEndpointer(ep)).code(), RESOURCE_NOT_DEFINED);
}

TEST(EndpointerStreamTest, ConfigurationAndInputErrors) {
  auto stream = std::make_shared<EndpointerStream>();
  stream->set_name("ep");
  EXPECT_EQ(stream->Init(Params()).code(), INITIALIZATION_ERROR);

  EndpointerParams bad_period;
  // The smoothers get their frame counts by dividing durations by this period, so zero gives no
  // usable count. It is tried with the default type here and with the short-speech filter below.
  bad_period.set_ep_frame_period(0.0f);
  EXPECT_EQ(stream->Init(WithEndpointer(bad_period)).code(),
            INITIALIZATION_ERROR);
  bad_period.set_type(EndpointerParams::FILTER_SHORT_SPEECH);
  stream = std::make_shared<EndpointerStream>();
  EXPECT_EQ(stream->Init(WithEndpointer(bad_period)).code(),
            INITIALIZATION_ERROR);
  // A type outside the enumeration (parsed into the unknown fields) is not
  // run as the hysteresis machine.
  EndpointerParams unknown;
  // The generated setter takes only declared values, so the number is written straight into the
  // unknown fields, where parsing would leave it. type() then still returns the default, which
  // means Init cannot notice such a value from type() alone.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(
      EndpointerParams::kTypeFieldNumber, 4);
  stream = std::make_shared<EndpointerStream>();
  stream->set_name("ep");
  const Res refused = stream->Init(WithEndpointer(unknown));
  EXPECT_EQ(refused.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(refused.Message(), "ep: Unknown endpointer type.");
  EndpointerParams negative = Threshold(0.5f);
  // Refused at Init, so a negative index never reaches the frame data.
  negative.set_posterior_dimension(-1);
  stream = std::make_shared<EndpointerStream>();
  EXPECT_EQ(stream->Init(WithEndpointer(negative)).code(),
            INITIALIZATION_ERROR);

  // A frame too short for posterior_dimension fails the read.
  EndpointerParams second = Threshold(0.5f);
  // Index 1 needs at least two values and the frame below has one. Unlike a negative index, this
  // can be found only when a frame arrives, so Init succeeds and the read fails.
  second.set_posterior_dimension(1);
  Res end;
  EXPECT_TRUE(RunStream(WithEndpointer(second), {Posterior(0, {1.0f})}, &end)
                  .empty());
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
}

// The order of the checks matters to callers: a wrong dimension returns before the output is
// touched, while a value other than 0 or 1 is stored first and then reported.
TEST(GetEndpointerDecisionTest, AcceptsOnlyOneDimensionalZeroOrOne) {
  struct Case {
    std::vector<float> values;
    int code;
    float value;
  };
  const Case cases[] = {
      {{1.0f}, 0, 1.0f},
      {{0.0f}, 0, 0.0f},
      {{0.5f}, UNEXPECTED_INPUT, 0.5f},  // the value is still stored
      {{1.0f, 0.0f}, STREAM_INVALID_FRAME_DIMENSION, -7.0f},
      {{}, STREAM_INVALID_FRAME_DIMENSION, -7.0f},
  };
  for (const Case& c : cases) {
    Frame frame;
    frame.channels[0] = c.values;
    // A marker that no case uses as input. Finding it unchanged afterwards proves that nothing was
    // stored.
    float value = -7.0f;
    Res res = GetEndpointerDecision(frame, &value);
    EXPECT_EQ(res.code(), c.code) << c.values.size();
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace vesko
