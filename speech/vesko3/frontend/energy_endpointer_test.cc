/*
 * Drives the endpointer through its stream interface with made-up energies and checks which frames
 * each input releases, with what value, and the state and levels afterwards. Driver feeds a single
 * object at a time and turns the results into short strings such as "39=1", so held frames show up
 * as an empty list. Most tests use the default parameters, and their frame numbers and levels
 * depend on those defaults. The energies are mainly 10 for background and 1000 for speech.
 */
#include "speech/vesko3/frontend/energy_endpointer.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kFrameNs = 10000000;

// Builds the input for one frame at its nominal time, index x 10 ms, shifted by offset_ns. Passing
// no value or several makes a frame of the wrong dimension.
ObjectPtr Energy(int index, std::vector<float> values, int64_t offset_ns = 0) {
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  frame->timestamp = index * kFrameNs + offset_ns;
  frame->channels[0] = std::move(values);
  return frame;
}

// Feeds objects one at a time (the stream reads only when it has nothing to
// hand out) and records what each one released.
class Driver {
 public:
  explicit Driver(const Params& params = Params()) {
    stream_ = std::make_shared<EnergyEndpointer>();
    // The name appears at the front of the messages that the endpointer builds from name().
    stream_->set_name("eep");
    Res init = stream_->Init(params);
    EXPECT_TRUE(init.ok()) << init.ToString();
    source_ = std::make_shared<Source>();
    EXPECT_TRUE(stream_->Connect(source_).ok());
  }

  // Pushes one object and reads until the stream wants more input; the
  // released objects as "index=value" or signal names. *res gets a failure.
  std::vector<std::string> Push(ObjectPtr object, Res* res = nullptr) {
    // The source has room for one object, so each Push must read until the stream asks for more
    // before the next object is set.
    source_->next = std::move(object);
    std::vector<std::string> out;
    while (true) {
      ObjectPtr got;
      Res r = stream_->Read(&got);
      if (r.IsError()) {
        // END_OF_STREAM only means that the source is empty for now, so it ends the loop without
        // counting as a failure. Reading can go on after the next Push.
        if (r.code() != END_OF_STREAM && res != nullptr) *res = r;
        if (r.code() != END_OF_STREAM) {
          // A caller that passes no res expects success, so a failure here fails the test instead
          // of passing unnoticed.
          EXPECT_NE(res, nullptr) << r.ToString();
        }
        return out;
      }
      if (const auto* frame = dynamic_cast<const Frame*>(got.get())) {
        EXPECT_EQ(frame->Dimension(), 1);
        // StrCat writes 1.0f as "1", which is why expectations can be built from integers.
        out.push_back(absl::StrCat(frame->index, "=", frame->channels[0][0]));
      } else {
        out.push_back(testing_util::Describe(got));
      }
    }
  }

  EnergyEndpointer& stream() { return *stream_; }

 private:
  // Hands out the pushed object once, then END_OF_STREAM.
  struct Source : InputStream {
    Res Read(ObjectPtr* out) override {
      if (next == nullptr) return Res(END_OF_STREAM);
      *out = std::move(next);
      // The null marks the object as handed out, so the next Read reports END_OF_STREAM.
      next = nullptr;
      return Res();
    }
    ObjectPtr next;
  };
  std::shared_ptr<EnergyEndpointer> stream_;
  std::shared_ptr<Source> source_;
};

// "first-last=value" for a run of released frames.
std::string Released(int first, int last, int value) {
  std::vector<std::string> parts;
  for (int k = first; k <= last; ++k) parts.push_back(absl::StrCat(k, "=", value));
  return absl::StrJoin(parts, " ");
}

// Follows one burst through all four states. The loud frames 30 to 39 make ten intervals of 10 ms,
// and the table expects those 100 ms to open an onset and the 110 ms at frame 40 to confirm it.
// Speech outlasts the burst by 29 frames, because the windows still contain enough loud frames.
TEST(EnergyEndpointerTest, BurstTraceFrameByFrame) {
  // 10 for frames 0-29, 1000 for 30-49, then 10.
  Driver driver;
  struct Row {
    int first, last;  // frames pushed
    int32_t state;    // state after each of them
    std::string released;  // what each of them releases ("" none, "self")
  };
  // Frames 39 and 79 release nothing, and the frame after each releases two. Frame 39 turns out to
  // be speech and frame 79 non-speech, each by the state that settles it.
  const Row rows[] = {
      {0, 38, EnergyEndpointer::SILENCE, "self"},
      {39, 39, EnergyEndpointer::ONSET, ""},
      {40, 40, EnergyEndpointer::SPEECH, Released(39, 40, 1)},
      {41, 78, EnergyEndpointer::SPEECH, "self"},
      {79, 79, EnergyEndpointer::OFFSET, ""},
      {80, 80, EnergyEndpointer::SILENCE, Released(79, 80, 0)},
      {81, 90, EnergyEndpointer::SILENCE, "self"},
  };
  for (const Row& row : rows) {
    for (int k = row.first; k <= row.last; ++k) {
      const float x = k >= 30 && k < 50 ? 1000.0f : 10.0f;
      const std::string released = absl::StrJoin(driver.Push(Energy(k, {x})), " ");
      // The "self" value is taken from the state the driver is in, so the separate state check
      // below is what catches a wrong state.
      const std::string expected =
          row.released == "self"
              ? absl::StrCat(k, "=", driver.stream().state() == EnergyEndpointer::SPEECH ? 1 : 0)
              : row.released;
      EXPECT_EQ(released, expected) << "frame " << k;
      EXPECT_EQ(driver.stream().state(), row.state) << "frame " << k;
    }
  }
}

// Checks the first two updates by hand. Frame 0 starts from a threshold of 100, and the silence
// rule gives 0.98 x 100 + 0.04 x 10 = 98.4, kept as the speech level. The early noise rule then
// sets the noise to 10 and the threshold to 20, which the minimum raises to 50. Frame 1 starts
// from 50 and gives 49 + 0.4 = 49.4.
TEST(EnergyEndpointerTest, ConstantInputLevels) {
  Driver driver;
  // 40 entries of 10 ms: the longest default window is 400 ms.
  EXPECT_EQ(driver.stream().history_capacity(), 40);
  EXPECT_THAT(driver.Push(Energy(0, {10})), ElementsAre("0=0"));
  EXPECT_FLOAT_EQ(driver.stream().noise_level(), 10.0f);
  EXPECT_FLOAT_EQ(driver.stream().decision_threshold(), 50.0f);
  EXPECT_NEAR(driver.stream().speech_level(), 98.4f, 1e-4);
  EXPECT_THAT(driver.Push(Energy(1, {10})), ElementsAre("1=0"));
  EXPECT_NEAR(driver.stream().speech_level(), 49.4f, 1e-4);
  EXPECT_FLOAT_EQ(driver.stream().noise_level(), 10.0f);
  // Each update proposes a threshold below 50 and the minimum lifts it back, so it does not drift
  // over the run.
  for (int k = 2; k < 60; ++k) {
    EXPECT_THAT(driver.Push(Energy(k, {10})), ElementsAre(absl::StrCat(k, "=0")));
  }
  EXPECT_EQ(driver.stream().state(), EnergyEndpointer::SILENCE);
  EXPECT_FLOAT_EQ(driver.stream().decision_threshold(), 50.0f);
}

// Stops the input right after a frame has been held, once in each undecided state, and lets the
// utterance end settle it. An open onset becomes 0 and an open offset 1.
TEST(EnergyEndpointerTest, UtteranceEndReleasesHeldFramesByState) {
  struct Case {
    int frames;  // frames pushed (10, then 1000 from frame 30 on)
    int32_t state;
    int value;
    int held_from;
  };
  // Frames 41-78 are released as they come; the offset case stops at 79.
  const Case cases[] = {
      {40, EnergyEndpointer::ONSET, 0, 39},
      {80, EnergyEndpointer::OFFSET, 1, 79},
  };
  for (const Case& c : cases) {
    Driver driver;
    for (int k = 0; k < c.frames; ++k) {
      driver.Push(Energy(k, {k >= 30 && k < 50 ? 1000.0f : 10.0f}));
    }
    ASSERT_EQ(driver.stream().state(), c.state) << c.frames;
    std::vector<std::string> expected;
    // The held frames must come out before the end signal "E", not behind it.
    for (int k = c.held_from; k < c.frames; ++k) {
      expected.push_back(absl::StrCat(k, "=", c.value));
    }
    expected.push_back("E");
    EXPECT_EQ(driver.Push(testing_util::End()), expected);
    EXPECT_EQ(driver.stream().state(), EnergyEndpointer::SILENCE);
    // The levels are back at their starting values: both thresholds at 100 and no noise yet.
    EXPECT_EQ(driver.stream().decision_threshold(), 100.0f);
    EXPECT_EQ(driver.stream().speech_level(), 100.0f);
    EXPECT_EQ(driver.stream().noise_level(), 0.0f);
    // The next utterance starts afresh at time 0.
    EXPECT_THAT(driver.Push(Energy(0, {10})), ElementsAre("0=0"));
    EXPECT_NEAR(driver.stream().speech_level(), 98.4f, 1e-4);
  }
}

// Each case sends one bad frame after three good ones and compares the levels before and after.
// Where the energy is finite it is 2000, so a frame that slipped through would show: even the slow
// noise rule would move 10 to 9.99 + 2 = 11.99.
TEST(EnergyEndpointerTest, BadFramesFailWithoutChangingLevels) {
  struct Case {
    const char* name;
    ObjectPtr frame;
    int code;
  };
  const Case cases[] = {
      {"6 ms late", Energy(3, {2000}, 6000000), UNEXPECTED_INPUT},
      {"6 ms early", Energy(3, {2000}, -6000000), UNEXPECTED_INPUT},
      {"two values", Energy(3, {2000, 1}), STREAM_INVALID_FRAME_DIMENSION},
      {"no value", Energy(3, {}), STREAM_INVALID_FRAME_DIMENSION},
      {"infinite", Energy(3, {INFINITY}), UNEXPECTED_INPUT},
      {"NaN", Energy(3, {NAN}), UNEXPECTED_INPUT},
  };
  for (const Case& c : cases) {
    Driver driver;
    for (int k = 0; k < 3; ++k) driver.Push(Energy(k, {10}));
    const float threshold = driver.stream().decision_threshold();
    const float speech = driver.stream().speech_level();
    const float noise = driver.stream().noise_level();
    Res res;
    // The failed frame releases nothing at once; its output stays held.
    EXPECT_TRUE(driver.Push(c.frame, &res).empty()) << c.name;
    EXPECT_EQ(res.code(), c.code) << c.name << ": " << res.ToString();
    EXPECT_EQ(driver.stream().decision_threshold(), threshold) << c.name;
    EXPECT_EQ(driver.stream().speech_level(), speech) << c.name;
    EXPECT_EQ(driver.stream().noise_level(), noise) << c.name;
    // The failed frame's output is released with the next decision.
    EXPECT_THAT(driver.Push(Energy(4, {10})), ElementsAre("3=0", "4=0")) << c.name;
  }
}

// The 5 ms limit itself is accepted on both sides, and one nanosecond more is refused. The first
// two frames share the time 5 ms, so a zero interval has to pass as well.
TEST(EnergyEndpointerTest, FrameTimingTolerance) {
  Driver driver;
  EXPECT_THAT(driver.Push(Energy(0, {10}, 5000000)), ElementsAre("0=0"));
  EXPECT_THAT(driver.Push(Energy(1, {10}, -5000000)), ElementsAre("1=0"));
  Res res;
  EXPECT_TRUE(driver.Push(Energy(2, {10}, 5000001), &res).empty());
  EXPECT_EQ(res.code(), UNEXPECTED_INPUT);
}

// Frame 38 leaves the machine in SILENCE with nothing held, and frame 39 opens an onset. The same
// flush is sent on each side of that point.
TEST(EnergyEndpointerTest, SignalsWhileFramesAreHeld) {
  Driver driver;
  for (int k = 0; k < 39; ++k) driver.Push(Energy(k, {k >= 30 ? 1000.0f : 10.0f}));
  // Nothing is held: a flush passes.
  EXPECT_THAT(driver.Push(std::make_shared<FlushSignal>(true)), ElementsAre("Fs"));
  EXPECT_TRUE(driver.Push(Energy(39, {1000})).empty());
  Res res;
  // The refused flush is dropped, not queued, so it is missing from the output of the next frame
  // below.
  EXPECT_TRUE(driver.Push(std::make_shared<FlushSignal>(true), &res).empty());
  EXPECT_EQ(res.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(res.Message(),
            "Had buffered frames when signal arrived other than "
            "UtteranceEndSignal, this is unexpected.");
  // The held frame is not overtaken: it leaves with the next decision.
  EXPECT_THAT(driver.Push(Energy(40, {1000})), ElementsAre("39=1", "40=1"));
}

// Each case spoils the defaults in one way and expects an error that starts with the stream's
// name. The second part then checks the smallest window that is accepted.
TEST(EnergyEndpointerTest, InitRefusesBadDurations) {
  struct Case {
    const char* name;
    void (*set)(EnergyEndpointerParams*);
  };
  const Case cases[] = {
      {"longest window 9 ms",
       [](EnergyEndpointerParams* p) {
         // All three windows must be short, because only the longest is compared with 10 ms.
         p->set_onset_window(0.009f);
         p->set_speech_on_window(0.009f);
         p->set_offset_window(0.009f);
       }},
      {"negative window", [](EnergyEndpointerParams* p) { p->set_speech_on_window(-1.0f); }},
      {"negative confirm", [](EnergyEndpointerParams* p) { p->set_onset_confirm_dur(-0.1f); }},
      {"NaN duration", [](EnergyEndpointerParams* p) { p->set_fast_update_dur(NAN); }},
      {"infinite duration", [](EnergyEndpointerParams* p) { p->set_offset_window(INFINITY); }},
      // 2^24 + a few entries of 10 ms.
      {"huge window", [](EnergyEndpointerParams* p) { p->set_speech_on_window(168000.0f); }},
      {"NaN threshold", [](EnergyEndpointerParams* p) { p->set_ep_decision_threshold(NAN); }},
  };
  for (const Case& c : cases) {
    Params params;
    c.set(params.MutableExtension(EnergyEndpointerParams::id));
    EnergyEndpointer stream;
    stream.set_name("eep");
    Res res = stream.Init(params);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.name;
    EXPECT_THAT(res.Message(), HasSubstr("eep: ")) << c.name;
  }
  // Exactly 10 ms gives one entry; the threshold reference has no effect.
  Params params;
  EnergyEndpointerParams* p = params.MutableExtension(EnergyEndpointerParams::id);
  // 0.01f is slightly less than 0.01, but its float product with 1e9 rounds to exactly 10000000,
  // so the window is not cut to just under one frame step.
  p->set_onset_window(0.01f);
  p->set_speech_on_window(0.01f);
  p->set_offset_window(0.01f);
  p->set_ep_threshold_parameter_ref("no_such_resource");
  EnergyEndpointer stream;
  ASSERT_TRUE(stream.Init(params).ok());
  // A single entry has no neighbour to measure from, so this setup is accepted although its speech
  // duration is always 0.
  EXPECT_EQ(stream.history_capacity(), 1);
}

}  // namespace
}  // namespace vesko
