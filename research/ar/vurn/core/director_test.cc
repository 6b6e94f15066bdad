// The director: which actor sees which frame, idleness, stop, pause and
// resume, misuse, and the bind step.
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "camtrack/base/logging.h"
#include "gtest/gtest.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/testing/fake_actors.h"

namespace vurn {
namespace {

using testing::FakeRecognizer;
using testing::FakeTracker;
using testing::Gate;
using Ids = std::vector<int64_t>;

// A director with tracker T and recognizer A (and B when asked), both bound
// to T, every actor behind a closed gate.
class Rig {
 public:
  Rig(bool with_b, bool a_refuses) : director_("Director") {
    auto tracker = std::make_unique<FakeTracker>("T", &t_gate_);
    t_ = tracker.get();
    director_.AddActor(std::move(tracker), true);
    a_ = AddRecognizer("A", &a_gate_);
    if (with_b) b_ = AddRecognizer("B", &b_gate_);
    if (a_refuses) {
      director_.SetFrameFilter(a_, [](const Frame&, bool, Actor*) { return false; });
    }
  }
  // The workers finish their frames before the gates they wait on go.
  ~Rig() {
    a_gate_.OpenAll();
    b_gate_.OpenAll();
    t_gate_.OpenAll();
    director_.Stop();
  }

  // Steps: F adds a frame; A and B let their recognizer finish one frame and
  // wait until it is idle; T lets the tracker finish one frame and waits
  // until it is idle; w waits until the tracker has begun one more frame.
  void Run(const std::string& steps) {
    int tracker_began = 0;
    for (char step : steps) {
      switch (step) {
        case 'F':
          director_.AddFrame(Frame::Create());
          break;
        case 'A':
          a_gate_.Release(1);
          director_.WaitUntilIdle(a_);
          break;
        case 'B':
          b_gate_.Release(1);
          director_.WaitUntilIdle(b_);
          break;
        case 'T':
          t_gate_.Release(1);
          director_.WaitUntilIdle(t_);
          break;
        case 'w':
          t_gate_.WaitEntered(++tracker_began);
          break;
        default:
          break;
      }
    }
    a_gate_.OpenAll();
    b_gate_.OpenAll();
    t_gate_.OpenAll();
    director_.WaitUntilAllIdle();
  }

  Director director_;
  Gate a_gate_, b_gate_, t_gate_;
  FakeTracker* t_ = nullptr;
  FakeRecognizer* a_ = nullptr;
  FakeRecognizer* b_ = nullptr;

 private:
  FakeRecognizer* AddRecognizer(const std::string& name, Gate* gate) {
    auto recognizer = std::make_unique<FakeRecognizer>(name, gate);
    FakeRecognizer* raw = recognizer.get();
    FakeTracker* t = t_;
    director_.AddActor(std::move(recognizer), false, [t](Actor* actor) {
      static_cast<Recognizer*>(actor)->SetNoteTracker(t);
    });
    return raw;
  }
};

Ids Range(int64_t first, int64_t last) {
  Ids ids;
  for (int64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

TEST(DirectorTest, FrameSequencesAgainstWhatEachActorSees) {
  struct Case {
    const char* name;
    bool with_b;
    bool a_refuses;
    int limit;
    std::string steps;
    Ids a, b, t;
  };
  std::string eleven_more;
  for (int i = 0; i < 11; ++i) eleven_more += "AF";
  Ids t_without_2 = {1};
  for (int64_t i = 3; i <= 12; ++i) t_without_2.push_back(i);
  const Case cases[] = {
      {"ids from 1; everyone takes a frame when free", false, false, 10,
       "FwATFwAT", {1, 2}, {}, {1, 2}},
      {"a busy recognizer is skipped while its tracker is forced by another",
       true, false, 10, "FwBF", {1}, {1, 2}, {1, 2}},
      {"an eleventh forced frame drops the oldest queued one (limit 10)", false,
       false, 10, "Fw" + eleven_more, Range(1, 12), {}, t_without_2},
      {"a lower limit drops more", false, false, 2, "FwAFAFAF", Range(1, 4), {},
       {1, 3, 4}},
      {"a refusing filter: the idle tracker takes frames in its pending slot, "
       "the busy one does not",
       false, true, 10, "FwFTF", {}, {}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.with_b, c.a_refuses);
    rig.director_.SetMaxQueuedFrames(c.limit);
    rig.Run(c.steps);
    EXPECT_EQ(rig.a_gate_.ids(), c.a);
    EXPECT_EQ(rig.b_gate_.ids(), c.b);
    EXPECT_EQ(rig.t_gate_.ids(), c.t);
  }
}

TEST(DirectorTest, NotIdleWhileProcessing) {
  Rig rig(false, false);
  EXPECT_TRUE(rig.director_.IsIdle(rig.a_));
  rig.director_.AddFrame(Frame::Create());
  rig.a_gate_.WaitEntered(1);
  EXPECT_FALSE(rig.director_.IsIdle(rig.a_));
  EXPECT_FALSE(rig.director_.IsIdle(rig.t_));
  rig.a_gate_.Release(1);
  rig.director_.WaitUntilIdle(rig.a_);
  EXPECT_TRUE(rig.director_.IsIdle(rig.a_));
}

TEST(DirectorTest, StopDropsQueuedFramesAndQueriesStillAnswer) {
  Rig rig(false, false);
  rig.director_.AddFrame(Frame::Create());
  rig.t_gate_.WaitEntered(1);
  rig.a_gate_.Release(1);
  rig.director_.WaitUntilIdle(rig.a_);
  rig.director_.AddFrame(Frame::Create());  // queued for the busy tracker
  std::thread stopper([&] { rig.director_.Stop(); });
  // Stop waits for the frames being processed.
  absl::SleepFor(absl::Milliseconds(20));
  rig.a_gate_.OpenAll();
  rig.t_gate_.OpenAll();
  stopper.join();
  EXPECT_TRUE(rig.director_.IsIdle(rig.t_));
  EXPECT_TRUE(rig.director_.IsIdle(rig.a_));
  rig.director_.Stop();  // a second Stop does nothing
  EXPECT_EQ(rig.t_gate_.ids(), Ids({1}));  // frame 2 was dropped
}

TEST(DirectorTest, PauseAndResumeWithTheWaitingSetSeenByRun) {
  Rig rig(false, false);
  rig.a_gate_.OpenAll();
  rig.t_gate_.OpenAll();
  rig.director_.Run();  // returns once a worker waits for work
  rig.director_.PauseAll();
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    rig.director_.Run();
    returned = true;
  });
  absl::SleepFor(absl::Milliseconds(30));
  EXPECT_FALSE(returned.load());  // paused managers are not waiting
  rig.director_.AddFrame(Frame::Create());  // offered to nobody
  rig.director_.Resume(rig.a_);
  runner.join();
  EXPECT_TRUE(returned.load());
  rig.director_.ResumeAll();
  rig.director_.WaitUntilAllIdle();
  EXPECT_TRUE(rig.a_gate_.ids().empty());
  EXPECT_TRUE(rig.t_gate_.ids().empty());
  rig.director_.AddFrame(Frame::Create());
  rig.director_.WaitUntilAllIdle();
  EXPECT_EQ(rig.a_gate_.ids(), Ids({2}));
}

// A recognizer whose Start asks for its notes dies without a tracker; the
// bind step binds it before its worker starts. The bind step dawdles, so a
// worker started before it would meet the missing tracker.
TEST(DirectorTest, BindStepRunsBeforeTheWorkerStarts) {
  Gate gate;
  gate.OpenAll();
  for (int i = 0; i < 1000; ++i) {
    Director director("Director");
    auto tracker = std::make_unique<FakeTracker>("T", &gate);
    FakeTracker* t = tracker.get();
    director.AddActor(std::move(tracker), true);
    auto recognizer = std::make_unique<FakeRecognizer>("A", &gate);
    recognizer->on_start = [](FakeRecognizer* r) { r->notes(); };
    director.AddActor(std::move(recognizer), false, [t](Actor* actor) {
      absl::SleepFor(absl::Microseconds(200));
      static_cast<Recognizer*>(actor)->SetNoteTracker(t);
    });
  }
}

// An actor whose analysis throws (a failed allocation) loses that frame,
// with an ERROR naming its manager; its thread takes the next frame.
TEST(DirectorTest, FrameWhoseAnalysisThrowsIsDroppedAndLogged) {
  std::vector<std::string> errors;
  camtrack::SetLogCaptureHook([&errors](int severity, const char*, int, const std::string& text) {
    if (severity == camtrack::ERROR) errors.push_back(text);
  });
  Gate gate;
  gate.OpenAll();
  {
    Director director("Director");
    auto tracker = std::make_unique<FakeTracker>("T", &gate);
    FakeTracker* t = tracker.get();
    std::atomic<bool> thrown{false};
    t->on_frame = [&thrown](const Frame&) {
      if (!thrown.exchange(true)) throw std::bad_alloc();
    };
    director.AddActor(std::move(tracker), true);
    director.Run();
    director.AddFrame(Frame::Create());
    director.WaitUntilIdle(t);
    director.AddFrame(Frame::Create());
    director.WaitUntilIdle(t);
    const Ids ids = gate.ids();
    ASSERT_EQ(ids.size(), 2u);
    director.Stop();
    camtrack::SetLogCaptureHook(nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("MgrT: frame " + std::to_string(ids[0]) +
                             " dropped: std::bad_alloc"),
              std::string::npos)
        << errors[0];
  }
}

TEST(DirectorDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Rig rig(false, false);
        auto frame = Frame::Create();
        rig.director_.AddFrame(frame);
        rig.director_.AddFrame(frame);
      },
      "F/native: director:[0-9]+ Check failed: frame->id\\(\\) == "
      "Frame::kNoId Cannot reuse a Frame\n");
  EXPECT_DEATH(
      {
        Rig rig(false, false);
        rig.director_.Stop();
        EXPECT_TRUE(rig.director_.IsIdle(rig.a_));
        rig.director_.AddFrame(Frame::Create());
      },
      "director:[0-9]+ Cannot do work after Stop\\(\\)");
  EXPECT_DEATH(
      {
        Rig rig(false, false);
        rig.director_.Stop();
        rig.director_.ResumeAll();
      },
      "Cannot do work after Stop\\(\\)");
  Gate gate;
  EXPECT_DEATH(
      {
        Director director("Director");
        director.AddActor(std::make_unique<FakeTracker>("same", &gate), true);
        director.AddActor(std::make_unique<FakeRecognizer>("same", &gate), false);
      },
      "Check failed: actor->name\\(\\) != manager->actor\\(\\)->name\\(\\) "
      "Two actors with same name: same");
  EXPECT_DEATH(
      {
        Director director("Director");
        auto owned = std::make_unique<FakeTracker>("T", &gate);
        FakeTracker* raw = owned.get();
        director.AddActor(std::move(owned), true);
        director.AddActor(std::unique_ptr<Actor>(raw), true);
      },
      "Check failed: ManagerFor\\(\\*actor\\) == nullptr Multiple adds of same actor: T");
  EXPECT_DEATH(
      {
        Director director("Director");
        FakeRecognizer stranger("stranger", &gate);
        director.IsIdle(&stranger);
      },
      "Check failed: manager != nullptr Director:Actor not managed by this "
      "director: stranger");
  EXPECT_DEATH(
      {
        Director director("Director");
        FakeRecognizer stranger("stranger", &gate);
        director.SetFrameFilter(&stranger, nullptr);
      },
      "Director:SetFrameFilter called with unknown actor: stranger");
}

}  // namespace
}  // namespace vurn
