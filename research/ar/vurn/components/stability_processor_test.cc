// The stability recognizer and the camera processor with the real director
// and box tracker on rendered frames. The stability balance tests script the
// motion magnitude so that every frame's vote is known.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"
#include "research/ar/vurn/actors/box_tracker.h"
#include "research/ar/vurn/actors/stability_recognizer.h"
#include "research/ar/vurn/behaviors/box_tracking.h"
#include "research/ar/vurn/behaviors/stability_detection.h"
#include "research/ar/vurn/components/camera_processor.h"
#include "research/ar/vurn/core/data.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/note_channel.h"
#include "research/ar/vurn/core/shape.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/testing/synthetic_sequence.h"
#include "video/content_analysis/motion_stabilization/util/parallel_invoker.h"

#if defined(__SANITIZE_THREAD__)
#define CAMTRACK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMTRACK_UNDER_TSAN 1
#endif
#endif

namespace vurn {
namespace components {
namespace {

using behaviors::StabilityDetection;
using video::stabilization::testing::RenderSequence;
using video::stabilization::testing::SequenceOptions;
using video::stabilization::testing::SyntheticSequence;

#ifdef CAMTRACK_UNDER_TSAN
// OpenMP's runtime is not instrumented: under ThreadSanitizer the analysis
// runs its loops in the thread pool.
class PoolModeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    video::stabilization::SetParallelInvokerMode(
        video::stabilization::PARALLEL_INVOKER_THREAD_POOL);
  }
};
::testing::Environment* const kPoolMode =
    ::testing::AddGlobalTestEnvironment(new PoolModeEnvironment);
#endif

SequenceOptions Still(int frames, int channels = 1) {
  SequenceOptions o;
  o.width = 640;
  o.height = 480;
  o.frames = frames;
  o.channels = channels;
  o.dx = 0.0;
  o.dy = 0.0;
  o.square_dx = 0.0;
  o.square_dy = 0.0;
  return o;
}

int64_t Capacity(const cvx::Mat& m) { return static_cast<int64_t>(m.rows) * m.step; }

bool Feed(CameraProcessor* p, const cvx::Mat& m) {
  const bool accepted = p->Process(m.cols, m.rows, m.channels(), m.channels(),
                                   static_cast<int>(m.step), m.data(), Capacity(m));
  if (accepted) p->director()->WaitUntilAllIdle();
  return accepted;
}

// A started processor with one stability behaviour whose magnitudes are
// scripted, one value per frame.
struct ScriptedRun {
  explicit ScriptedRun(std::vector<double> magnitudes, StabilityDetection* custom = nullptr)
      : script(std::move(magnitudes)), frames(RenderSequence(Still(1))) {
    detection = custom != nullptr ? custom : &owned;
    EXPECT_TRUE(processor.AddBehavior(detection));
    processor.Start();
    detection->recognizer()->SetMagnitudeSource(
        [this] { return script.at(next.fetch_add(1)); });
  }
  bool Step() { return Feed(&processor, frames.frames[0]); }
  std::vector<float> AnchorPoints() {
    NoteChannel* channel = detection->recognizer()->notes();
    camtrack::MutexLock lock(channel->mutex());
    const auto notes = channel->Snapshot();
    if (notes.size() != 1) return {};
    return notes.begin()->second->data().GetShared<Shape2D>(Data::default_name)->points();
  }
  int64_t AnchorNoteId() {
    NoteChannel* channel = detection->recognizer()->notes();
    camtrack::MutexLock lock(channel->mutex());
    const auto notes = channel->Snapshot();
    return notes.size() == 1 ? notes.begin()->first : 0;
  }

  std::vector<double> script;
  std::atomic<size_t> next{0};
  SyntheticSequence frames;
  StabilityDetection owned;
  StabilityDetection* detection = nullptr;
  CameraProcessor processor;
};

TEST(StabilityRecognizerTest, SecondStillFrameAnchorsTheMiddleBox) {
  ScriptedRun run({0.0, 0.0});
  float x = -7, y = -7;
  EXPECT_FALSE(run.detection->MapFromAnchor(0.5f, 0.5f, &x, &y));
  ASSERT_TRUE(run.Step());
  EXPECT_FALSE(run.detection->GetStable());
  EXPECT_EQ(run.detection->GetUpdate(), 0);
  // Mapping while unstable leaves the output alone.
  EXPECT_FALSE(run.detection->MapToAnchor(0.5f, 0.5f, &x, &y));
  EXPECT_EQ(x, -7);
  EXPECT_EQ(y, -7);
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.detection->GetStable());
  EXPECT_EQ(run.detection->GetUpdate(), 1);
  EXPECT_EQ(run.detection->GetUpdate(), 0);
  const std::vector<float> expected = {128, 96, 512, 96, 512, 384, 128, 384};
  const std::vector<float> points = run.AnchorPoints();
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(points[i], expected[i], 1e-3);
  // The anchor centre maps to itself, both ways.
  ASSERT_TRUE(run.detection->MapFromAnchor(0.5f, 0.5f, &x, &y));
  EXPECT_FLOAT_EQ(x, 0.5f);
  EXPECT_FLOAT_EQ(y, 0.5f);
  ASSERT_TRUE(run.detection->MapToAnchor(0.25f, 0.75f, &x, &y));
  EXPECT_FLOAT_EQ(x, 0.25f);
  EXPECT_FLOAT_EQ(y, 0.75f);
}

TEST(StabilityRecognizerTest, BalanceOfStillAndMovingFrames) {
  struct Case {
    std::vector<double> magnitudes;
    int stable_on;  // 1-based frame; 0: never
    double threshold = 3.0;
    int frames = 2;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{0.0, 10.0, 0.0, 0.0}, 4},  // balance 1, 0, 1, 2
      {{10.0, 10.0, 0.0, 0.0}, 4},  // never below 0
      {{3.0, 2.9, 3.0, 2.9}, 0},    // the threshold itself is motion
      {{nan, nan}, 2},              // NaN counts as still
      // No frame moves less than 0 or -1: only anchorNext() makes it stable.
      {{0.0, 0.0, 0.0, 0.0}, 0, 0.0},
      {{0.0, 0.0, 0.0, 0.0}, 0, -1.0},
      {{1e300, 1e300}, 2, HUGE_VAL},  // every frame moves less than infinity
      {{0.0, 0.0, 0.0, 0.0}, 0, 3.0, -1},  // the balance never falls to -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.magnitudes[0] << " " << c.magnitudes[1] << " threshold "
                                    << c.threshold << " frames " << c.frames);
    StabilityDetection custom(0.6, c.threshold, c.frames);
    std::vector<double> script = c.magnitudes;
    script.push_back(0.0);  // read by no frame when the anchor is asked for
    ScriptedRun run(script, &custom);
    int stable_on = 0;
    for (size_t i = 0; i < c.magnitudes.size() && stable_on == 0; ++i) {
      ASSERT_TRUE(run.Step());
      if (custom.GetStable()) stable_on = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(stable_on, c.stable_on);
    if (stable_on != 0) continue;
    custom.RequestAnchor();
    ASSERT_TRUE(run.Step());
    EXPECT_TRUE(custom.GetStable());
    EXPECT_EQ(custom.GetUpdate(), 1);
  }
}

TEST(StabilityRecognizerTest, NewAnchorWhileStableIsNoChange) {
  // Only two magnitudes: while stable, motion is not read.
  ScriptedRun run({0.0, 0.0});
  ASSERT_TRUE(run.Step());
  ASSERT_TRUE(run.Step());
  ASSERT_EQ(run.detection->GetUpdate(), 1);
  const int64_t first = run.AnchorNoteId();
  ASSERT_NE(first, 0);
  run.detection->RequestAnchor();
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.detection->GetStable());
  EXPECT_EQ(run.detection->GetUpdate(), 0);
  const int64_t second = run.AnchorNoteId();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.detection->GetStable());
}

TEST(StabilityRecognizerTest, RequestedAnchorIsStableAtOnce) {
  ScriptedRun run({50.0});
  run.detection->RequestAnchor();
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.detection->GetStable());
  EXPECT_EQ(run.detection->GetUpdate(), 1);
}

TEST(StabilityRecognizerTest, CustomOptions) {
  StabilityDetection custom(0.5, 1.0, 5);
  // Balance 1, 2, 1, 2, 3, 4, 5: 1.0 itself is motion.
  ScriptedRun run({0.5, 0.5, 1.0, 0.5, 0.5, 0.5, 0.5}, &custom);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(run.Step());
    EXPECT_FALSE(custom.GetStable()) << i;
  }
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(custom.GetStable());
  const std::vector<float> expected = {160, 120, 480, 120, 480, 360, 160, 360};
  const std::vector<float> points = run.AnchorPoints();
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(points[i], expected[i], 1e-3);
}

TEST(StabilityRecognizerTest, OptionsThatMeanNothingAreRefused) {
  std::vector<std::string> logged;
  camtrack::SetLogCaptureHook([&logged](int severity, const char*, int, const std::string& text) {
    if (severity == camtrack::ERROR) logged.push_back(text);
  });
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    double fraction, threshold;
    const char* logged;  // empty: accepted
  };
  const Case cases[] = {
      {0.5, 1.0, ""},
      {1.0, 1e-3, ""},
      {0.5, 0.0, ""},
      {0.5, -1.0, ""},
      {0.5, inf, ""},
      {nan, 1.0, "box fraction nan"},
      {0.0, 1.0, "box fraction 0"},
      {-0.5, 1.0, "box fraction -0.5"},
      {1.5, 1.0, "box fraction 1.5"},
      {0.5, nan, "motion threshold nan"},
  };
  for (const Case& c : cases) {
    logged.clear();
    const bool accepted = *c.logged == '\0';
    EXPECT_EQ(StabilityDetection::ValidOptions(c.fraction, c.threshold), accepted)
        << c.fraction << " " << c.threshold;
    if (accepted) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u) << c.logged;
    EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
  }
  camtrack::SetLogCaptureHook(nullptr);
}

TEST(StabilityRecognizerTest, RenderedStillFramesWithTheTrackersMagnitude) {
  const SyntheticSequence seq = RenderSequence(Still(20));
  StabilityDetection detection;
  CameraProcessor processor;
  ASSERT_TRUE(processor.AddBehavior(&detection));
  EXPECT_EQ(detection.LastFeatureCount(), -1);
  EXPECT_EQ(detection.GetUpdate(), -1);
  processor.Start();
  EXPECT_EQ(detection.LastFeatureCount(), -1);
  for (const cvx::Mat& frame : seq.frames) ASSERT_TRUE(Feed(&processor, frame));
  EXPECT_TRUE(detection.GetStable());
  EXPECT_GE(detection.LastFeatureCount(), 0);
  EXPECT_EQ(detection.GetUpdate(), 1);
  EXPECT_EQ(detection.GetUpdate(), 0);
}

TEST(CameraProcessorTest, BusyThenIdle) {
  const SyntheticSequence seq = RenderSequence(Still(2));
  const cvx::Mat& m = seq.frames[0];
  // The tracker analyses a frame for far longer than the next call takes,
  // unless this thread is held off the processor in between, as on a loaded
  // machine: a few attempts, each on a new processor, tell the refusal apart
  // from such a pause.
  bool refused = false;
  for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
    CameraProcessor p;
    p.Start();
    ASSERT_TRUE(p.Process(m.cols, m.rows, 1, 1, static_cast<int>(m.step), m.data(), Capacity(m)));
    refused = !p.Process(m.cols, m.rows, 1, 1, static_cast<int>(m.step), m.data(), Capacity(m));
    p.director()->WaitUntilIdle(p.tracker());
    EXPECT_TRUE(p.Process(m.cols, m.rows, 1, 1, static_cast<int>(m.step), m.data(), Capacity(m)));
    p.director()->WaitUntilAllIdle();
  }
  EXPECT_TRUE(refused) << "a frame was accepted while the tracker was busy";
}

TEST(CameraProcessorTest, AcceptedImagesAreOwnedCopies) {
  CameraProcessor p;
  p.Start();
  // One channel of one: the frame does not share the caller's buffer.
  std::vector<uint8_t> gray(64 * 48, 9);
  ASSERT_TRUE(p.Process(64, 48, 1, 1, 64, gray.data(), gray.size()));
  EXPECT_EQ(p.work_image().channels(), 1);
  EXPECT_NE(p.work_image().data(), gray.data());
  EXPECT_EQ(p.work_image().data()[0], 9);
  p.director()->WaitUntilAllIdle();

  // Three channels of four: each pixel keeps its leading three bytes.
  CameraProcessor q;
  q.Start();
  const int w = 64, h = 48, row = w * 4 + 8;
  std::vector<uint8_t> bgra(static_cast<size_t>(row) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &bgra[static_cast<size_t>(y) * row + x * 4];
      px[0] = 1, px[1] = 2, px[2] = 3, px[3] = 4;
    }
  }
  ASSERT_TRUE(q.Process(w, h, 3, 4, row, bgra.data(), bgra.size()));
  const cvw::Mat& image = q.work_image();
  ASSERT_EQ(image.channels(), 3);
  ASSERT_EQ(image.cols, w);
  ASSERT_EQ(image.rows, h);
  const uint8_t* last = image.data() + (h - 1) * image.step + (w - 1) * 3;
  EXPECT_EQ(last[0], 1);
  EXPECT_EQ(last[1], 2);
  EXPECT_EQ(last[2], 3);
  q.director()->WaitUntilAllIdle();
}

TEST(CameraProcessorTest, RefusedLayoutsAndCallsOutOfSequence) {
  std::vector<uint8_t> buffer(300 * 48, 0);
  const int64_t cap = static_cast<int64_t>(buffer.size());
  CameraProcessor p;
  EXPECT_FALSE(p.Process(64, 48, 1, 1, 64, buffer.data(), cap));  // before Start
  p.Stop();  // before Start: nothing
  p.Start();
  struct Case {
    int w, h, channels, pixel_stride, row_stride;
    int64_t capacity;
  };
  const Case refused[] = {
      {0, 48, 1, 1, 64, cap},          {64, -1, 1, 1, 64, cap},
      {64, 48, 2, 2, 128, cap},        {64, 48, 5, 5, 320, cap},
      {64, 48, 4, 3, 256, cap},        {64, 48, 1, 1, 63, cap},
      {64, 48, 4, 4, 255, cap},        {64, 48, 4, 4, 256, 47 * 256 + 255},
      {64, 48, 1, 1, 64, 0},           {1 << 30, 1 << 30, 4, 4, 1 << 30, cap},
      {64, 48, 4, 4, 256, 47 * 256 + 255},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(p.Process(c.w, c.h, c.channels, c.pixel_stride, c.row_stride, buffer.data(),
                           c.capacity))
        << c.w << "x" << c.h << " " << c.channels << "/" << c.pixel_stride << " " << c.row_stride;
  }
  EXPECT_FALSE(p.Process(64, 48, 1, 1, 64, nullptr, cap));
  // The exact fit is accepted: the last row need not be padded.
  ASSERT_TRUE(p.Process(64, 48, 4, 4, 300, buffer.data(), 47 * 300 + 256));
  p.director()->WaitUntilAllIdle();
  p.Stop();
  EXPECT_FALSE(p.Process(64, 48, 4, 4, 256, buffer.data(), cap));  // after Stop
}

TEST(CameraProcessorTest, OtherLayoutRefusedAndLoggedOnceUntilARestart) {
  std::vector<std::string> logged;
  camtrack::SetLogCaptureHook([&logged](int severity, const char*, int, const std::string& text) {
    if (severity == camtrack::WARNING) logged.push_back(text);
  });
  std::vector<uint8_t> buffer(300 * 48, 0);
  const int64_t cap = static_cast<int64_t>(buffer.size());
  StabilityDetection detection;
  CameraProcessor p;
  ASSERT_TRUE(p.AddBehavior(&detection));
  p.Start();
  ASSERT_TRUE(p.Process(64, 48, 4, 4, 256, buffer.data(), cap));
  p.director()->WaitUntilAllIdle();
  // Another size or channel count than the first accepted image.
  EXPECT_FALSE(p.Process(32, 48, 4, 4, 256, buffer.data(), cap));
  EXPECT_FALSE(p.Process(64, 48, 3, 4, 256, buffer.data(), cap));
  EXPECT_FALSE(p.Process(32, 24, 4, 4, 256, buffer.data(), cap));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("32x48x4"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("64x48x4"), std::string::npos) << logged[0];
  EXPECT_TRUE(p.Process(64, 48, 4, 4, 256, buffer.data(), cap));
  p.director()->WaitUntilAllIdle();

  // Stop and Start: a new run with a new tracker and recognizer, which takes
  // the new size and logs a refusal of its own.
  p.Stop();
  p.Start();
  ASSERT_NE(detection.recognizer(), nullptr);
  // The old recognizer is freed, so the new one may take its address; a new
  // tracker has seen no frame yet.
  EXPECT_EQ(detection.LastFeatureCount(), -1);
  ASSERT_TRUE(p.Process(32, 24, 3, 4, 256, buffer.data(), cap));
  p.director()->WaitUntilAllIdle();
  EXPECT_TRUE(p.Process(32, 24, 3, 4, 256, buffer.data(), cap));
  p.director()->WaitUntilAllIdle();
  EXPECT_GE(detection.LastFeatureCount(), 0);  // the new tracker answers
  EXPECT_FALSE(p.Process(64, 48, 4, 4, 256, buffer.data(), cap));
  EXPECT_EQ(logged.size(), 2u);
  camtrack::SetLogCaptureHook(nullptr);
}

// An image whose copy cannot be allocated (OpenCV's "Insufficient memory",
// std::bad_alloc) is refused with an ERROR naming the layout and the cause;
// the processor takes the next image, and that image fixes the run's size.
TEST(CameraProcessorTest, ImageWhoseCopyCannotBeAllocatedIsDroppedAndLogged) {
  const struct {
    const char* name;
    void (*hook)();
    const char* cause;
  } cases[] = {
      {"OpenCV", [] { cv::error(cv::Error::StsNoMem, "Insufficient memory", "test", "", 0); },
       "Insufficient memory"},
      {"new", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  std::vector<uint8_t> buffer(64 * 48, 0);
  const int64_t cap = static_cast<int64_t>(buffer.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    camtrack::SetLogCaptureHook([&errors](int severity, const char*, int, const std::string& text) {
      if (severity == camtrack::ERROR) errors.push_back(text);
    });
    CameraProcessor p;
    p.Start();
    frame_copy_hook_for_testing = c.hook;
    EXPECT_FALSE(p.Process(64, 48, 1, 1, 64, buffer.data(), cap));
    frame_copy_hook_for_testing = nullptr;
    camtrack::SetLogCaptureHook(nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Dropping a 64x48x1 image: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.cause), std::string::npos) << errors[0];
    EXPECT_TRUE(p.Process(32, 24, 1, 1, 32, buffer.data(), cap));
    p.director()->WaitUntilAllIdle();
  }
}

TEST(CameraProcessorTest, StartTwiceAndLateBehaviours) {
  CameraProcessor p;
  StabilityDetection early;
  behaviors::BoxTracking late;
  EXPECT_TRUE(p.AddBehavior(&early));
  EXPECT_FALSE(p.AddBehavior(&early));
  p.Start();
  Director* director = p.director();
  actors::StabilityRecognizer* recognizer = early.recognizer();
  ASSERT_NE(recognizer, nullptr);
  p.Start();
  EXPECT_EQ(p.director(), director);
  EXPECT_EQ(early.recognizer(), recognizer);
  EXPECT_TRUE(p.AddBehavior(&late));
  EXPECT_EQ(late.recognizer(), nullptr);
  EXPECT_EQ(late.Register(10, 10, 5, 5), -1);
  // One processor's behaviour cannot join another.
  CameraProcessor other;
  EXPECT_FALSE(other.AddBehavior(&early));
}

TEST(CameraProcessorTest, BehavioursAndProcessorReleasedInEitherOrder) {
  // The processor first: the behaviours forget their recognizers.
  auto detection = std::make_unique<StabilityDetection>();
  auto boxes = std::make_unique<behaviors::BoxTracking>();
  auto p = std::make_unique<CameraProcessor>();
  ASSERT_TRUE(p->AddBehavior(detection.get()));
  ASSERT_TRUE(p->AddBehavior(boxes.get()));
  p->Start();
  ASSERT_GE(boxes->Register(32, 24, 10, 10), 0);
  p.reset();
  EXPECT_FALSE(detection->GetStable());
  EXPECT_EQ(detection->GetUpdate(), -1);
  EXPECT_EQ(detection->LastFeatureCount(), -1);
  EXPECT_EQ(boxes->Register(1, 1, 1, 1), -1);
  EXPECT_FALSE(boxes->GetTracked(0));
  // A behaviour first: it leaves the processor's set.
  auto q = std::make_unique<CameraProcessor>();
  ASSERT_TRUE(q->AddBehavior(detection.get()));
  q->Start();
  detection.reset();
  std::vector<uint8_t> gray(64 * 48, 1);
  EXPECT_TRUE(q->Process(64, 48, 1, 1, 64, gray.data(), gray.size()));
  q->director()->WaitUntilAllIdle();
  q.reset();
}

}  // namespace
}  // namespace components
}  // namespace vurn
