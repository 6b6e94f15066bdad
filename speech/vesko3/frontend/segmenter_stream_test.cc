/*
 * Feeds SegmenterStream short scripts of timed steps and compares what comes out, written as text,
 * with an expected string. RunScript turns a script into two lists of equal length, features and
 * decisions, connects them in that order and reads until a status stops the run; RunCases does
 * this for tables of cases. The later tests go around the scripts: they call ProcessData or build
 * the inputs by hand to reach feature objects without a time, malformed vectors, object identity
 * and a second Init.
 */
#include "speech/vesko3/frontend/segmenter_stream.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/join_tags_stream.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using testing_util::ScriptedStream;

// Nanoseconds per millisecond: timestamps are in nanoseconds, while scripts and parameters speak
// of milliseconds.
constexpr int64_t kMs = 1000000;

// "1000" is 1000 ms, "1000+1" is 1000 ms plus 1 ns.
int64_t ParseTime(absl::string_view text) {
  // The optional part after the plus sign lets a case sit one nanosecond past a limit: "1000+1"
  // splits into 1000 and 1 and gives 1000000001. A part that is not a number stops the test
  // program, since a wrong script would make the expectation meaningless.
  std::vector<std::string> parts = absl::StrSplit(text, '+');
  int64_t ms = 0, ns = 0;
  CHECK(absl::SimpleAtoi(parts[0], &ms)) << text;
  if (parts.size() > 1) CHECK(absl::SimpleAtoi(parts[1], &ns)) << text;
  return ms * kMs + ns;
}

// Inverse of ParseTime for times from 0 up, so an expected X@ time is written just like the time
// in a script: 1000000001 gives "1000+1", 300000000 gives "300".
std::string FormatTime(int64_t t) {
  return t % kMs == 0 ? absl::StrCat(t / kMs)
                      : absl::StrCat(t / kMs, "+", t % kMs);
}

// Feature frames carry three values, so that a feature frame read as the
// decision would be rejected.
ObjectPtr Feature(int index, int64_t t) {
  auto frame = std::make_shared<Frame>();
  // Describe prints this index, so it is the number by which expected strings name the frame.
  frame->index = index;
  frame->timestamp = t;
  frame->SetDimension(3);
  return frame;
}

// A decision is a tagged object that still has to be recognised as a Frame, here of the one
// dimension the segmenter accepts.
ObjectPtr Decision(float value, int64_t t) {
  auto frame = std::make_shared<TaggedObject<Frame>>("d");
  frame->timestamp = t;
  frame->SetDimension(1);
  frame->channels[0][0] = value;
  return frame;
}

// Frames by index, FlushSignals as F / Fs, EmptyFrameSignals as X@<time>.
std::string Describe(const ObjectPtr& object) {
  if (auto* empty = dynamic_cast<const EmptyFrameSignal*>(object.get())) {
    return "X@" + FormatTime(empty->timestamp);
  }
  if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
    return absl::StrCat(frame->index);
  }
  // What is neither an empty-frame signal nor a frame goes to the shared helper, which supplies
  // the F, Fs, S and E of the expected strings.
  return testing_util::Describe(object);
}

std::string DescribeQueue(const OutputQueue& queue) {
  std::vector<std::string> parts;
  for (const auto& object : queue) parts.push_back(Describe(object));
  return absl::StrJoin(parts, " ");
}

Params Segmenter(std::function<void(SegmenterParams*)> set = nullptr) {
  Params params;
  // MutableExtension makes the message present even when no setter is given, so Segmenter() means
  // a present SegmenterParams with its fields at their defaults.
  SegmenterParams* segmenter = params.MutableExtension(SegmenterParams::id);
  if (set) set(segmenter);
  return params;
}

// Result of one script: the emitted objects joined by blanks, and the status that stopped the run.
// That status is Init's failure, with empty output, or the first error from Read, which is
// END_OF_STREAM when all went well.
struct Run {
  std::string output;
  Res end;
};

// Runs a script of steps and signals. A step is <kind><time>: kind s is
// speech (decision 1.0), n non-speech (0.0), v speech given as -0.5; S and E
// are utterance start and end signals on both inputs. Step k carries feature
// frame k. With one_input the decisions are not connected.
Run RunScript(const Params& params, const std::string& script,
              bool one_input = false) {
  std::vector<ObjectPtr> features, decisions;
  int index = 0;
  for (absl::string_view token :
       absl::StrSplit(script, ' ', absl::SkipEmpty())) {
    if (token == "S" || token == "E") {
      // The same signal goes on both lists to keep them aligned entry by entry, yet it is expected
      // once in the output. It does not advance index, so frame numbers count steps alone: in "S
      // s0 E S n250" the n250 step is frame 1.
      ObjectPtr signal = token == "S" ? testing_util::Start()
                                      : testing_util::End();
      features.push_back(signal);
      decisions.push_back(signal);
      continue;
    }
    const int64_t t = ParseTime(token.substr(1));
    const float value = token[0] == 's' ? 1.0f : token[0] == 'v' ? -0.5f : 0.0f;
    // An unknown letter would have fallen through to 0.0 above; this check keeps a typing error
    // from passing as non-speech.
    CHECK(token[0] == 's' || token[0] == 'n' || token[0] == 'v') << token;
    features.push_back(Feature(index++, t));
    decisions.push_back(Decision(value, t));
  }
  SegmenterStream segmenter;
  segmenter.set_name("seg");
  Run run;
  run.end = segmenter.Init(params);
  if (!run.end.ok()) return run;
  // The order of the Connect calls fixes the positions in the joined vector: features must come
  // first to be entry 0, decisions second to be entry 1.
  CHECK(segmenter.Connect(std::make_shared<ScriptedStream>(features)).ok());
  if (!one_input) {
    CHECK(segmenter.Connect(std::make_shared<ScriptedStream>(decisions)).ok());
  }
  std::vector<std::string> out;
  // The end of the stream is reported as an error status too, so this one exit serves both a
  // finished script and a failure; RunCases tells them apart.
  while (true) {
    ObjectPtr object;
    Res res = segmenter.Read(&object);
    if (res.IsError()) {
      run.end = res;
      break;
    }
    out.push_back(Describe(object));
  }
  run.output = absl::StrJoin(out, " ");
  return run;
}

// One row of a table; the label in what appears only in failure messages.
struct Case {
  const char* what;
  Params params;
  const char* script;
  const char* expected;
  bool one_input = false;
};

// Each case gets its own segmenter through RunScript, so no state leaks from row to row, and the
// EXPECT macros let the remaining rows run after a mismatch.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Run run = RunScript(c.params, c.script, c.one_input);
    EXPECT_EQ(run.output, c.expected) << c.what << ": " << c.script;
    EXPECT_TRUE(run.end.Is(END_OF_STREAM)) << c.what << ": " << run.end;
  }
}

// The rows pin the default reset interval at 1000 ms, inclusive. In the third row frame 1 is held
// at 250 ms (F); at 1000 ms + 1 ns the silence since frame 0 is too long, so frame 1 is discarded
// with Fs, frame 3 is dropped between segments, and speech at 1250 ms opens a new segment with
// frame 4.
TEST(SegmenterStreamTest, DefaultsHoldPausesAndEndSegmentsAfterResetInterval) {
  RunCases({
      {"pause within the reset interval releases held frames", Segmenter(),
       "s0 n250 n500 s750", "0 F 1 2 3"},
      {"silence equal to the reset interval still holds", Segmenter(),
       "s0 n250 n1000 s1250", "0 F 1 2 3"},
      {"silence just over the reset interval ends the segment", Segmenter(),
       "s0 n250 n1000+1 n1100 s1250", "0 F Fs 4"},
      {"silence before speech is dropped; held frames die at the end",
       Segmenter(), "n0 n100 s200 n300", "2 F"},
      {"-0.5 counts as speech", Segmenter(), "n0 v250 n500 v750", "1 F 2 3"},
      {"upstream signals pass and leave the state alone", Segmenter(),
       "S s0 E S n250 s500 E", "S 0 E S F 1 2 E"},
  });
}

TEST(SegmenterStreamTest, SilencePad) {
  // The pad is inclusive as well: 300 ms after the last speech still passes, one nanosecond more
  // starts holding. When a pause jumps from the pad straight past the reset interval nothing was
  // held, so Fs comes without an F before it.
  const Params pad = Segmenter([](SegmenterParams* p) {
    p->set_silence_pad_ms(300);
  });
  // Any value below 0 switches holding off, not the reset interval: a silence of 1000 ms passes
  // on, 1000 ms + 1 ns still ends the segment.
  const Params negative = Segmenter([](SegmenterParams* p) {
    p->set_silence_pad_ms(-5);
  });
  RunCases({
      {"frames within the pad pass; just over it they are held", pad,
       "s0 n100 n300 n300+1 s500", "0 1 2 F 3 4"},
      {"a pause past the reset interval ends the segment from the pad", pad,
       "s0 n200 n1000+1", "0 1 Fs"},
      {"a negative pad never holds", negative, "s0 n250 n1000 s1100",
       "0 1 2 3"},
      {"a negative pad still ends segments", negative, "s0 n500 n1000+1 s1200",
       "0 1 Fs 3"},
  });
}

TEST(SegmenterStreamTest, Impatience) {
  // Required silence falls from 1000 ms at age 2000 ms to 0 at 4000 ms.
  const Params shrink = Segmenter([](SegmenterParams* p) {
    p->set_impatience_start_ms(2000);
    p->set_impatience_limit_ms(4000);
  });
  // In the row with the held pause, 400 ms of silence at age 3900 ms is still held, and the
  // segment ends at age 4000 ms. In the row before it the age runs from n1000, so s4999 passes at
  // 3999 ms and s5000 ends the segment.
  const Params limit_only = Segmenter([](SegmenterParams* p) {
    p->set_impatience_limit_ms(4000);
  });
  const Params start_only = Segmenter([](SegmenterParams* p) {
    p->set_impatience_start_ms(2000);
  });
  // Ending a segment restarts the age at that step, and the step's own frame is lost. With one
  // input the cut at 1000 ms drops frame 2, frame 3 opens the next segment, and at 2000 ms the age
  // is 1000 ms again, which drops frame 4.
  const Params limit_1000 = Segmenter([](SegmenterParams* p) {
    p->set_impatience_limit_ms(1000);
  });
  RunCases({
      {"at age 3000 a silence of exactly 500 ms holds", shrink,
       "n0 s100 s2500 n2600 n3000 s3100", "1 2 F 3 4 5"},
      {"at age 3000 ms + 1 ns a silence just over 500 ms ends", shrink,
       "n0 s100 s2500 n2600 n3000+1 s3100", "1 2 F Fs 5"},
      {"the limit ends the segment during speech", shrink,
       "n0 s1000 s3999 s4000 s4100", "1 2 Fs 4"},
      {"age counts from the latest silence step", limit_only,
       "n0 n1000 s1500 s4999 s5000", "2 3 Fs"},
      {"the limit ends the segment during a held pause", limit_only,
       "n0 s3500 n3900 n4000", "1 F Fs"},
      {"no limit disables the start", start_only,
       "n0 s100 s2500 n2600 n3000+1 s3100", "1 2 F 3 4 5"},
      {"speech on the first step: age counts from time 0", limit_1000,
       "s500 s1000", "0 Fs"},
      {"one input: all speech, cut each time the age reaches the limit",
       limit_1000, "s0 s500 s1000 s1500 s2000 s2500", "0 1 Fs 3 Fs 5", true},
      {"one input without impatience passes everything", Segmenter(),
       "s0 s5000 s99999", "0 1 2", true},
  });
}

TEST(SegmenterStreamTest, NeverTransitionToSilenceAndEmptyFrames) {
  const Params never = Segmenter([](SegmenterParams* p) {
    p->set_never_transition_to_silence(true);
  });
  // Non-speech keeps an open segment going but does not open one: after the cut at 2000 ms the
  // n2500 step is dropped, and the next frame out is the speech at 2600 ms.
  const Params never_limited = Segmenter([](SegmenterParams* p) {
    p->set_never_transition_to_silence(true);
    p->set_impatience_limit_ms(2000);
  });
  // An empty-frame signal stands for the step, not for the fate of its frame: frame 2 yields X@500
  // while held and still comes out at 750 ms. A step that both flushes and withholds its frame
  // gives the flush first, as in "Fs X@2000".
  const Params empty = Segmenter([](SegmenterParams* p) {
    p->set_send_empty_frames(true);
  });
  RunCases({
      {"non-speech never leaves speech", never, "s0 n250 n1500 n3000",
       "0 1 2 3"},
      {"only the limit ends segments", never_limited,
       "s0 n500 n2000 n2500 s2600", "0 1 Fs 4"},
      // Dropped, held (later released) and reset steps all yield one.
      {"empty frames", empty, "n0 s250 n500 s750 n1000 n2000 n2250 s2500",
       "X@0 1 F X@500 2 3 F X@1000 Fs X@2000 X@2250 7"},
  });
}

TEST(SegmenterStreamTest, SessionResetIntervalReplacesOwn) {
  // A negative argument leaves its field unset. The session message is present even then, so the
  // with(-1, -1) row tests a present message without the field, not a missing one.
  const auto with = [](int32_t own_ms, int32_t session_ms) {
    Params params = Segmenter([own_ms](SegmenterParams* p) {
      if (own_ms >= 0) p->set_reset_interval_ms(own_ms);
    });
    RecognizerSessionParams* session =
        params.MutableExtension(RecognizerSessionParams::id);
    if (session_ms >= 0) session->set_reset_interval_ms(session_ms);
    return params;
  };
  // The last step is 500 ms + 1 ns after speech: it ends the segment when 500 ms is in force and
  // goes on holding under 1000 or 2000 ms, which is how the output shows the interval that was
  // used.
  const char* script = "s0 n250 n500+1";
  RunCases({
      {"session 500 replaces the default", with(-1, 500), script, "0 F Fs"},
      {"session without the field keeps the default", with(-1, -1), script,
       "0 F"},
      {"own 500", with(500, -1), script, "0 F Fs"},
      {"session 2000 replaces own 500", with(500, 2000), script, "0 F"},
      {"a present 0 replaces too", with(-1, 0), "s0 n250", "0 Fs"},
  });
}

// Direct steps, for feature objects other than frames.
std::shared_ptr<ObjectVector> StepOf(ObjectPtr feature, float decision) {
  // The decision is stamped 0 whatever the feature's time, so a time expected in the output cannot
  // have come from the decision.
  return std::make_shared<ObjectVector>(
      std::vector<ObjectPtr>{std::move(feature), Decision(decision, 0)});
}

TEST(SegmenterStreamTest, StepTimeFromTagMapOrPreviousStep) {
  SegmenterStream segmenter;
  // With empty frames on and non-speech throughout, each step emits just an X@ signal, which makes
  // the step time visible.
  ASSERT_TRUE(segmenter.Init(Segmenter([](SegmenterParams* p) {
                p->set_send_empty_frames(true);
              })).ok());
  const auto map = [](std::vector<std::pair<std::string, ObjectPtr>> entries) {
    auto m = std::make_shared<TaggedObjectMap>();
    for (auto& e : entries) m->objects.emplace(e.first, e.second);
    return m;
  };
  const ObjectPtr text = std::make_shared<String>("x");
  // The steps share one segmenter because a feature without a frame time takes over the previous
  // step's. For maps the expectations demand the time of entry a even when b was inserted first,
  // and no search beyond it: with text under a, the 800 ms of b is ignored and 700 stays.
  const std::vector<std::pair<ObjectPtr, std::string>> steps = {
      {Feature(0, 300 * kMs), "X@300"},
      {text, "X@300"},
      {map({{"b", Feature(1, 100 * kMs)}, {"a", Feature(2, 700 * kMs)}}),
       "X@700"},
      {map({}), "X@700"},
      {map({{"a", text}, {"b", Feature(3, 800 * kMs)}}), "X@700"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    OutputQueue queue;
    ASSERT_TRUE(segmenter.ProcessData(StepOf(steps[i].first, 0.0f), &queue).ok());
    EXPECT_EQ(DescribeQueue(queue), steps[i].second) << i;
  }
}

TEST(SegmenterStreamTest, Failures) {
  SegmenterStream skipping;
  skipping.set_name("seg");
  Res init = skipping.Init(Segmenter([](SegmenterParams* p) {
    p->set_skip_silence_frames(true);
  }));
  EXPECT_TRUE(init.Is(INITIALIZATION_ERROR)) << init;
  // The text is compared whole, including the double blank.
  EXPECT_STREQ(init.Message(),
            "Skipping silence frames not yet  supported by decoder");

  const ObjectPtr feature = Feature(0, 0);
  auto wide = std::make_shared<Frame>();
  wide->SetDimension(2);
  // Left at the dimension a new frame has, which must be refused just like the 2 of the wide one.
  auto none = std::make_shared<Frame>();
  const std::string kSize = "Expected only input vector of size 1 or 2.";
  const std::string kDecision =
      "Expected endpointer Frame for second input argument.";
  const std::vector<std::pair<std::vector<ObjectPtr>, std::string>> cases = {
      {{}, kSize},
      {{feature, Decision(1.0f, 0), Decision(1.0f, 0)}, kSize},
      {{feature, std::make_shared<Vector<float>>(std::vector<float>{1.0f})},
       kDecision},
      {{feature, wide}, kDecision},
      {{feature, none}, kDecision},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SegmenterStream segmenter;
    ASSERT_TRUE(segmenter.Init(Segmenter()).ok());
    OutputQueue queue;
    // Speech at 0, then a failing step at 5000 ms, then non-speech at
    // 5100 ms: the failed step left no trace, so the silence is 5100 ms.
    ASSERT_TRUE(segmenter.ProcessData(StepOf(Feature(0, 0), 1.0f), &queue).ok());
    queue.clear();
    // A copy, so the table stays intact. Its feature gets the time 5000 ms; had the failed step
    // been recorded as speech, the silence at 5100 ms would be 100 ms and the step would give F
    // instead of Fs.
    auto bad = cases[i].first;
    if (!bad.empty()) bad[0] = Feature(1, 5000 * kMs);
    Res res = segmenter.ProcessData(std::make_shared<ObjectVector>(bad), &queue);
    EXPECT_TRUE(res.Is(UNEXPECTED_INPUT)) << i << ": " << res;
    EXPECT_EQ(std::string(res.Message()), cases[i].second) << i;
    EXPECT_TRUE(queue.empty()) << i;
    ASSERT_TRUE(segmenter
                    .ProcessData(StepOf(Feature(2, 5100 * kMs), 0.0f), &queue)
                    .ok());
    EXPECT_EQ(DescribeQueue(queue), "Fs") << i;
  }

  // Through Read the failure ends the stream.
  SegmenterStream segmenter;
  ASSERT_TRUE(segmenter.Init(Segmenter()).ok());
  ASSERT_TRUE(segmenter
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{Feature(0, 0)}))
                  .ok());
  ASSERT_TRUE(segmenter
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{wide}))
                  .ok());
  ObjectPtr out;
  Res res = segmenter.Read(&out);
  EXPECT_TRUE(res.Is(UNEXPECTED_INPUT)) << res;
}

// Makes the inherited input_stream callable from the test, which checks the join that Connect
// creates.
class ProbedSegmenter : public SegmenterStream {
 public:
  using SegmenterStream::input_stream;
};

TEST(SegmenterStreamTest, RegisteredAndJoinsFeaturesFirst) {
  // The created object belongs to the caller, hence the unique_ptr. The cast to the concrete type
  // also fails on null, so an unknown name is caught by the same assertion.
  std::unique_ptr<Object> created(
      ObjectRegistry::Instance::get()->Create("SegmenterStream"));
  ASSERT_NE(dynamic_cast<SegmenterStream*>(created.get()), nullptr);

  ProbedSegmenter segmenter;
  segmenter.set_name("seg");
  ASSERT_TRUE(segmenter.Init(Segmenter()).ok());
  const std::vector<ObjectPtr> features = {Feature(0, 0), Feature(1, 250 * kMs),
                                           Feature(2, 500 * kMs)};
  ASSERT_TRUE(segmenter.Connect(std::make_shared<ScriptedStream>(features)).ok());
  ASSERT_TRUE(segmenter
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      Decision(1, 0), Decision(0, 250 * kMs),
                      Decision(1, 500 * kMs)}))
                  .ok());
  ASSERT_NE(segmenter.input_stream(), nullptr);
  EXPECT_EQ(segmenter.input_stream()->name(), "seg_join");
  // The feature objects themselves come out, around the flush.
  std::vector<ObjectPtr> out;
  ObjectPtr object;
  while (segmenter.Read(&object).ok()) out.push_back(object);
  ASSERT_EQ(out.size(), 4u);
  // Comparing shared pointers compares addresses, so a copy with equal contents would fail here.
  // Frame 1 is held at 250 ms behind the flush and released by the speech at 500 ms.
  EXPECT_EQ(out[0], features[0]);
  EXPECT_EQ(Describe(out[1]), "F");
  EXPECT_EQ(out[2], features[1]);
  EXPECT_EQ(out[3], features[2]);
}

TEST(SegmenterStreamTest, ReInitKeepsHeldFrames) {
  SegmenterStream segmenter;
  ASSERT_TRUE(segmenter.Init(Segmenter()).ok());
  OutputQueue queue;
  ASSERT_TRUE(segmenter.ProcessData(StepOf(Feature(0, 0), 1.0f), &queue).ok());
  ASSERT_TRUE(
      segmenter.ProcessData(StepOf(Feature(1, 250 * kMs), 0.0f), &queue).ok());
  EXPECT_EQ(DescribeQueue(queue), "0 F");
  queue.clear();
  // The second Init returns the state machine to silence but leaves frame 1 in the held list. The
  // speech at 400 ms then opens a segment and releases it ahead of frame 2, without a flush.
  ASSERT_TRUE(segmenter.Init(Segmenter()).ok());
  ASSERT_TRUE(
      segmenter.ProcessData(StepOf(Feature(2, 400 * kMs), 1.0f), &queue).ok());
  EXPECT_EQ(DescribeQueue(queue), "1 2");
}

}  // namespace
}  // namespace vesko
