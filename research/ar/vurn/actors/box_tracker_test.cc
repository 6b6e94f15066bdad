// The box tracker and the box-tracking behaviour on rendered sequences, with
// the real director and motion analysis; frames are fed by the tests.
#include "research/ar/vurn/actors/box_tracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"
#include "research/ar/vurn/actors/box_tracker_pipeline.h"
#include "research/ar/vurn/actors/box_tracking_recognizer.h"
#include "research/ar/vurn/behaviors/box_tracking.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/shape.h"
#include "research/ar/vurn/core/testing/fake_actors.h"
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
namespace actors {
namespace {

using video::stabilization::testing::RenderSequence;
using video::stabilization::testing::SequenceMotion;
using video::stabilization::testing::SequenceOptions;
using video::stabilization::testing::SyntheticSequence;

#ifdef CAMTRACK_UNDER_TSAN
// OpenMP's runtime is not instrumented: under ThreadSanitizer the analysis
// runs its loops in the thread pool, and death tests re-run the binary
// rather than fork beside the workers.
class PoolModeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    video::stabilization::SetParallelInvokerMode(
        video::stabilization::PARALLEL_INVOKER_THREAD_POOL);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};
::testing::Environment* const kPoolMode =
    ::testing::AddGlobalTestEnvironment(new PoolModeEnvironment);
#endif

SequenceOptions Options640(int frames) {
  SequenceOptions o;
  o.width = 640;
  o.height = 480;
  o.frames = frames;
  o.dx = 0.0;
  o.dy = 0.0;
  return o;
}

// A frame numbered by a director of its own, so that its id runs ahead of
// what a pipeline has processed.
std::shared_ptr<Frame> FrameWithId(const cvx::Mat& image, int64_t id) {
  Director numbering("Numbering");
  std::shared_ptr<Frame> frame;
  for (int64_t i = 1; i <= id; ++i) {
    frame = FrameOf(image);
    numbering.AddFrame(frame);
  }
  numbering.Stop();
  return frame;
}

std::unique_ptr<Note> BoxNote(const Frame& frame, float x0, float y0, float x1, float y1) {
  auto note = std::make_unique<Note>(frame.id());
  auto shape = std::make_shared<Shape2D>();
  shape->AddPoint(x0, y0);
  shape->AddPoint(x1, y0);
  shape->AddPoint(x1, y1);
  shape->AddPoint(x0, y1);
  note->data().SetShared<Shape2D>(Data::default_name, shape);
  return note;
}

// A recognizer connected to the pipeline's tracker, whose notes the test
// adds itself.
struct ManualSource {
  explicit ManualSource(Pipeline* p, const std::string& name = "Manual") {
    auto fake = std::make_unique<testing::FakeRecognizer>(name, &gate);
    fake->wants = false;
    recognizer = fake.get();
    BoxTracker* tracker = p->tracker();
    p->director().AddActor(std::move(fake), false, [tracker](Actor* a) {
      static_cast<Recognizer*>(a)->SetNoteTracker(tracker);
    });
    gate.OpenAll();
  }
  NoteChannel* channel() { return recognizer->notes(); }
  testing::Gate gate;
  testing::FakeRecognizer* recognizer = nullptr;
};

const Shape2D& ShapeOf(const Note& note) {
  return *note.data().GetShared<Shape2D>(Data::default_name);
}

TEST(BoxTrackerTest, FeatureCountAndFirstFrame) {
  const SyntheticSequence seq = RenderSequence(Options640(3));
  Pipeline p;
  EXPECT_EQ(p.tracker()->LastFeatureCount(), -1);
  p.Feed(seq, 0, 1);
  EXPECT_GE(p.tracker()->LastFeatureCount(), 0);
  // A note on the first frame is placed where it was drawn.
  ManualSource source(&p);
  const auto frame1 = FrameWithId(seq.frames[0], 1);
  auto note = BoxNote(*frame1, 100, 100, 200, 180);
  Note* raw = note.get();
  ASSERT_TRUE(source.channel()->AddNote(*frame1, std::move(note)));
  const std::vector<float> expected = {100, 100, 200, 100, 200, 180, 100, 180};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(ShapeOf(*raw).points()[i], expected[i], 1e-3);
}

TEST(BoxTrackerTest, PointBoxesAre72PixelsOn640x480) {
  const SyntheticSequence seq = RenderSequence(Options640(2));
  BoxTracker::Options options;
  options.track_points = true;
  Pipeline p(options, /*with_behavior=*/false);
  p.Feed(seq, 0, 2);
  ManualSource source(&p);
  const auto frame2 = FrameWithId(seq.frames[1], 2);
  auto note = std::make_unique<Note>(frame2->id());
  auto shape = std::make_shared<Shape2D>();
  shape->AddPoint(300, 200);
  shape->AddPoint(400, 260);
  note->data().SetShared<Shape2D>(Data::default_name, shape);
  ASSERT_TRUE(source.channel()->AddNote(*frame2, std::move(note)));
  // The points are box centres: they stay put on a still camera.
  EXPECT_NEAR(shape->points()[0], 300, 1e-3);
  EXPECT_NEAR(shape->points()[3], 260, 1e-3);
}

TEST(BoxTrackerDeathTest, SizeChangeAndChannelCountAreFatal) {
  SequenceOptions small;
  small.frames = 1;
  const SyntheticSequence a = RenderSequence(Options640(1));
  const SyntheticSequence b = RenderSequence(small);
  EXPECT_DEATH(
      {
        Pipeline p;
        p.Feed(a, 0, 1);
        p.Feed(b, 0, 1);
      },
      "Image changed size: 160x120 to 640x480");
  cvx::Mat two(120, 160, CV_8UC2);
  EXPECT_DEATH(
      {
        Pipeline p;
        p.Feed(FrameOf(two));
      },
      "Unexpected number of channels in image: 2");
}

TEST(BoxTrackerTest, KeepsTheNewest300Frames) {
  SequenceOptions o;
  o.frames = 301;
  o.dx = 0.0;
  o.dy = 0.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  p.Feed(seq, 0, 301);
  ManualSource source(&p);
  // Frame 1 is forgotten, frame 2 is the oldest kept.
  const auto frame1 = FrameWithId(seq.frames[0], 1);
  EXPECT_FALSE(source.channel()->AddNote(*frame1, BoxNote(*frame1, 10, 10, 50, 50)));
  const auto frame2 = FrameWithId(seq.frames[1], 2);
  EXPECT_TRUE(source.channel()->AddNote(*frame2, BoxNote(*frame2, 40, 40, 80, 80)));
}

TEST(BoxTrackerTest, NoteAheadOfTheTrackerWaitsThenCatchesUp) {
  SequenceOptions o = Options640(8);
  o.dx = 2.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  p.Feed(seq, 0, 3);
  ManualSource source(&p);
  const auto frame5 = FrameWithId(seq.frames[4], 5);
  auto note = BoxNote(*frame5, 300, 200, 380, 260);
  Note* raw = note.get();
  std::atomic<bool> done{false};
  std::atomic<bool> accepted{false};
  std::thread adder([&] {
    accepted = source.channel()->AddNote(*frame5, std::move(note));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  p.Feed(seq, 3, 8);
  adder.join();
  ASSERT_TRUE(accepted);
  // Three frames of a 2-pixel pan after frame 5.
  camtrack::MutexLock lock(source.channel()->mutex());
  EXPECT_NEAR(ShapeOf(*raw).points()[0], 306, 1.5);
}

// A recognizer whose frame step adds a note for a frame the tracker never
// processes.
class AheadRecognizer : public Recognizer {
 public:
  AheadRecognizer(std::shared_ptr<Frame> ahead) : Recognizer("Ahead"), ahead_(ahead) {}
  void ProcessFrame(const Frame&) override {
    entered = true;
    accepted = notes()->AddNote(*ahead_, BoxNote(*ahead_, 10, 10, 50, 50));
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> accepted{true};

 private:
  const std::shared_ptr<Frame> ahead_;
};

TEST(BoxTrackerTest, StopEndsARecognizerWaitingInAcceptNote) {
  const SyntheticSequence seq = RenderSequence(Options640(2));
  Pipeline p(BoxTracker::Options(), /*with_behavior=*/false);
  auto ahead = std::make_unique<AheadRecognizer>(FrameWithId(seq.frames[1], 99));
  AheadRecognizer* recognizer = ahead.get();
  BoxTracker* tracker = p.tracker();
  p.director().AddActor(std::move(ahead), false, [tracker](Actor* a) {
    static_cast<Recognizer*>(a)->SetNoteTracker(tracker);
  });
  p.director().AddFrame(FrameOf(seq.frames[0]));
  while (!recognizer->entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  p.director().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(recognizer->accepted);
}

TEST(BoxTrackerTest, FailingStepDropsTheNote) {
  SequenceOptions o = Options640(40);
  o.dx = -12.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p(BoxTracker::Options(), /*with_behavior=*/false);
  p.Feed(seq, 0, 1);
  ManualSource source(&p);
  std::vector<int> heard;
  source.channel()->AddListener([&heard](const Note& note) { heard.push_back(note.status()); });
  const auto frame1 = FrameWithId(seq.frames[0], 1);
  ASSERT_TRUE(source.channel()->AddNote(*frame1, BoxNote(*frame1, 40, 200, 100, 260)));
  p.Feed(seq, 1, 40);
  NoteChannel* channel = source.channel();
  camtrack::MutexLock lock(channel->mutex());
  EXPECT_TRUE(channel->Snapshot().empty());
  EXPECT_EQ(heard, (std::vector<int>{Note::kAccepted, Note::kDropped}));
}

TEST(BoxTrackerTest, PackingDomain) {
  struct Case {
    int w, h, dw, dh;
  };
  for (const Case& c : {Case{1280, 720, 256, 144}, Case{200, 100, 200, 100},
                        Case{640, 480, 256, 192}, Case{256, 256, 256, 256}}) {
    const auto [dw, dh] = BoxTracker::PackingDomain(c.w, c.h);
    EXPECT_EQ(dw, c.dw) << c.w << "x" << c.h;
    EXPECT_EQ(dh, c.dh) << c.w << "x" << c.h;
  }
}

TEST(BoxTrackingTest, RegistryBeforeAndAfterAcceptance) {
  const SyntheticSequence seq = RenderSequence(Options640(3));
  Pipeline p;
  Pipeline q;
  behaviors::BoxTracking& boxes = p.boxes();
  const int32_t a = boxes.Register(320, 240, 100, 80);
  const int32_t b = q.boxes().Register(100, 100, 40, 40);
  const int32_t c = boxes.Register(200, 200, 60, 60);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  EXPECT_FALSE(boxes.GetTracked(a));
  EXPECT_EQ(boxes.GetCenterX(a), 0.0f);
  EXPECT_EQ(boxes.GetWidth(a), 0.0f);
  boxes.Unregister(c);
  p.Feed(seq, 0, 1);
  EXPECT_TRUE(boxes.GetTracked(a));
  EXPECT_FLOAT_EQ(boxes.GetCenterX(a), 320);
  EXPECT_FLOAT_EQ(boxes.GetCenterY(a), 240);
  EXPECT_FLOAT_EQ(boxes.GetWidth(a), 100);
  EXPECT_FLOAT_EQ(boxes.GetHeight(a), 80);
  EXPECT_FLOAT_EQ(boxes.GetScale(a), 1);
  EXPECT_FLOAT_EQ(boxes.GetRotation(a), 0);
  // Unknown and unregistered ids.
  for (int32_t id : {c, 12345}) {
    EXPECT_FALSE(boxes.GetTracked(id));
    EXPECT_EQ(boxes.GetCenterY(id), 0.0f);
    EXPECT_EQ(boxes.GetHeight(id), 0.0f);
    boxes.Unregister(id);
  }
  boxes.UnregisterAll();
  EXPECT_FALSE(boxes.GetTracked(a));
  boxes.UnregisterAll();
  p.Feed(seq, 1, 2);
  EXPECT_FALSE(boxes.GetTracked(a));
}

TEST(BoxTrackingTest, BoxesWithoutAFiniteCentreOrAreaAreRefused) {
  std::vector<std::string> logged;
  camtrack::SetLogCaptureHook([&logged](int severity, const char*, int, const std::string& text) {
    if (severity == camtrack::ERROR) logged.push_back(text);
  });
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y, w, h;
    const char* logged;
  };
  const Case refused[] = {
      {nan, 240, 100, 80, "(nan, 240) of 100 x 80"},
      {320, -inf, 100, 80, "(320, -inf) of 100 x 80"},
      {320, 240, inf, 80, "(320, 240) of inf x 80"},
      {320, 240, 100, nan, "(320, 240) of 100 x nan"},
      {320, 240, 0, 80, "(320, 240) of 0 x 80"},
      {320, 240, 100, -80, "(320, 240) of 100 x -80"},
  };
  const SyntheticSequence seq = RenderSequence(Options640(2));
  Pipeline p;
  behaviors::BoxTracking& boxes = p.boxes();
  for (const Case& c : refused) {
    logged.clear();
    EXPECT_EQ(boxes.Register(c.x, c.y, c.w, c.h), -1) << c.logged;
    ASSERT_EQ(logged.size(), 1u) << c.logged;
    EXPECT_NE(logged[0].find("BoxTracking.register"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
  }
  camtrack::SetLogCaptureHook(nullptr);
  // The refusals leave the registry working.
  const int32_t id = boxes.Register(320, 240, 100, 80);
  ASSERT_GE(id, 0);
  p.Feed(seq, 0, 1);
  EXPECT_TRUE(boxes.GetTracked(id));
  EXPECT_FLOAT_EQ(boxes.GetCenterX(id), 320);
}

TEST(BoxTrackingTest, BehaviourBeforeAttach) {
  behaviors::BoxTracking boxes;
  EXPECT_EQ(boxes.Register(1, 2, 3, 4), -1);
  EXPECT_FALSE(boxes.GetTracked(0));
  EXPECT_EQ(boxes.GetScale(0), 0.0f);
  boxes.UnregisterAll();
}

TEST(BoxTrackingTest, BoxFollowsTheMovingSquare) {
  SequenceOptions o = Options640(61);
  o.dx = 2.0;
  o.moving_square = true;
  o.square_size = 64;
  o.square_checker = true;
  const SyntheticSequence seq = RenderSequence(o);
  // The square's centre in frame i.
  auto truth_x = [](int i) { return 10 + 32 + 3.0 * i; };
  auto truth_y = [](int i) { return 30 + 32 + 2.0 * i; };
  Pipeline p;
  p.Feed(seq, 0, 1);
  // Noted on the next frame, where the square now is.
  const int32_t id = p.boxes().Register(truth_x(1), truth_y(1), 64, 64);
  // The recognizer copies the shapes while the tracker works on the same
  // frame, so it sees the tracker's result of this frame or the one before.
  auto error_at = [&](int i, int truth_frame) {
    return std::hypot(p.boxes().GetCenterX(id) - truth_x(truth_frame),
                      p.boxes().GetCenterY(id) - truth_y(truth_frame));
  };
  for (int i = 1; i < 61; ++i) {
    p.Feed(seq, i, i + 1);
    ASSERT_TRUE(p.boxes().GetTracked(id)) << "frame " << i;
    EXPECT_LE(std::min(error_at(i, i), error_at(i, std::max(1, i - 1))), 2.0)
        << "frame " << i << " at " << p.boxes().GetCenterX(id) << ", "
        << p.boxes().GetCenterY(id);
  }
}

// A box registered on a still camera holds still while a small object moves
// through it off its centre: a new box has no motion of its own yet, so its
// first step must not favour moving vectors over the still ones. Boxes of
// 60 % of each side, the stability anchor's size, followed the object before.
TEST(BoxTrackingTest, LargeBoxOnAStillCameraHoldsWhileAnObjectCrossesIt) {
  SequenceOptions o = Options640(26);
  o.moving_square = true;
  o.square_checker = true;
  o.square_size = 48;
  o.square_x = 366;
  o.square_y = 256;
  o.square_dx = 4.0;
  o.square_dy = 1.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  std::vector<int32_t> ids;
  for (float fraction : {0.5f, 0.6f, 0.7f}) {
    ids.push_back(p.boxes().Register(320, 240, 640 * fraction, 480 * fraction));
  }
  p.Feed(seq, 0, 26);
  for (size_t k = 0; k < ids.size(); ++k) {
    ASSERT_TRUE(p.boxes().GetTracked(ids[k])) << "box " << k;
    EXPECT_NEAR(p.boxes().GetCenterX(ids[k]), 320, 2.0) << "box " << k;
    EXPECT_NEAR(p.boxes().GetCenterY(ids[k]), 240, 2.0) << "box " << k;
  }
}

TEST(BoxTrackingTest, WidthFollowsAZoom) {
  SequenceOptions o = Options640(31);
  o.motion = SequenceMotion::kSimilarity;
  o.scale = 1.01;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  p.Feed(seq, 0, 1);
  const int32_t id = p.boxes().Register(320, 240, 120, 90);
  p.Feed(seq, 1, 31);
  ASSERT_TRUE(p.boxes().GetTracked(id));
  // Registered on frame 1; 29 zoom steps since.
  const double truth = 120 * std::pow(1.01, 29);
  EXPECT_NEAR(p.boxes().GetWidth(id), truth, 0.02 * truth);
}

TEST(BoxTrackingTest, BoxCarriedOutOfTheFrameIsDropped) {
  SequenceOptions o = Options640(60);
  o.dx = -12.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  p.Feed(seq, 0, 1);
  const int32_t id = p.boxes().Register(60, 240, 60, 60);
  bool dropped = false;
  for (int i = 1; i < 60 && !dropped; ++i) {
    p.Feed(seq, i, i + 1);
    dropped = !p.boxes().GetTracked(id) && i > 1;
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(p.boxes().GetCenterX(id), 0.0f);
  const int32_t again = p.boxes().Register(320, 240, 60, 60);
  EXPECT_GT(again, id);
}

// A cut is no reason to drop a box: the tracker runs without shot-boundary
// detection, and the losing rules (no vectors while moving, leaving the
// frame, ten failed steps of eleven) do not fire on one frame of unrelated
// vectors. The box stays put across the cut and then moves with the new
// shot's content under it.
TEST(BoxTrackingTest, BoxStaysTrackedAcrossACutAndFollowsTheNewShot) {
  SequenceOptions o = Options640(40);
  o.dx = 2.0;
  o.cut_frame = 12;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  p.Feed(seq, 0, 1);
  const int32_t id = p.boxes().Register(320, 240, 160, 120);
  std::vector<float> x;
  int cut_count = -1, count_before = -1;
  for (int i = 1; i < 40; ++i) {
    p.Feed(seq, i, i + 1);
    if (i == o.cut_frame - 1) count_before = p.tracker()->LastFeatureCount();
    if (i == o.cut_frame) cut_count = p.tracker()->LastFeatureCount();
    ASSERT_TRUE(p.boxes().GetTracked(id)) << "frame " << i;
    x.push_back(p.boxes().GetCenterX(id));
  }
  // The tracker sees the cut: few of the old frame's features match.
  EXPECT_LT(cut_count, count_before / 2);
  // Well after the cut the box moves with the new shot's pan again.
  const size_t last = x.size() - 1;
  EXPECT_NEAR(x[last] - x[last - 10], 10 * o.dx, 2.0);
}

TEST(BoxTrackingTest, RegistryCallsFromTwoThreadsWhileTracking) {
  SequenceOptions o;
  o.frames = 40;
  o.dx = 1.0;
  const SyntheticSequence seq = RenderSequence(o);
  Pipeline p;
  std::atomic<bool> stop{false};
  auto worker = [&](float x) {
    std::vector<int32_t> ids;
    while (!stop) {
      ids.push_back(p.boxes().Register(x, 60, 30, 30));
      for (int32_t id : ids) {
        p.boxes().GetTracked(id);
        p.boxes().GetCenterX(id);
        p.boxes().GetWidth(id);
      }
      if (ids.size() > 4) {
        p.boxes().Unregister(ids.front());
        ids.erase(ids.begin());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread t1(worker, 50.0f), t2(worker, 100.0f);
  p.Feed(seq, 0, 40);
  stop = true;
  t1.join();
  t2.join();
  p.boxes().UnregisterAll();
  p.Feed(FrameOf(seq.frames[39]));
}

}  // namespace
}  // namespace actors
}  // namespace vurn
