// A Cancel from another thread at each moment of a session, in both
// libraries: before the pipeline exists, while it is built, at reads, at and
// after the end of the audio. Every such session ends cancelled, with no log,
// and reads no audio after the Cancel has returned; a Cancel with no run has
// no effect.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/native_recognizer.pb.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// Called by TestCancelPointStream: on_init while the pipeline is built,
// on_finish once every pipeline thread has ended. Set by one test at a time.
std::function<void()>* cancel_point_on_init = nullptr;
std::function<void()>* cancel_point_on_finish = nullptr;

// Passes its input on; calls the hooks above from Init and Finish.
class TestCancelPointStream : public TransitStream {
 public:
  Res Init(const Params&) override {
    if (cancel_point_on_init != nullptr) (*cancel_point_on_init)();
    return Res();
  }
  Res Read(ObjectPtr* out) override { return input()->Read(out); }
  Res Finish() override {
    if (cancel_point_on_finish != nullptr) (*cancel_point_on_finish)();
    return Res();
  }
};
REGISTER_CLASS(TestCancelPointStream);

namespace {

constexpr char kPipeline[] = R"(
  stream { name: "input" classname: "CopyStream" }
  stream { name: "point" classname: "TestCancelPointStream" }
  connect { from: "input" to: "point" }
  thread { stream: "point" }
)";
constexpr int kChunks = 8;

PipelineDef Def() {
  PipelineDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kPipeline, &def));
  return def;
}

// A recognizer whose InitSession first calls a hook: the moment just after
// Run has begun, before the pipeline exists.
class HookedRecognizer : public ZorbelRecognizer {
 public:
  int InitSession(const RecognizerSessionParams& params) override {
    if (on_init_session) on_init_session();
    return ZorbelRecognizer::InitSession(params);
  }
  std::function<void()> on_init_session;
};

// kChunks chunks of 160 bytes, then the end. At call wait_at (1-based) it
// first asks for the cancel (when trigger is set) and holds until the cancel
// has closed the recognizer's gate (the cancel then waits for this read).
// Counts the reads that begin after the cancel returned.
class Reader : public AudioReader {
 public:
  int Read(char* buffer, int count) override {
    const int call = ++calls;
    if (cancel_returned->load()) ++reads_after_cancel;
    if (call == wait_at) {
      if (trigger) cancel_now->Notify();
      while (!gate->closed()) std::this_thread::yield();
      if (cancel_returned->load()) ++cancel_returned_during_read;
    }
    if (call > kChunks) return 0;
    for (int i = 0; i < count; ++i) buffer[i] = 0;
    return count;
  }
  int wait_at = 0;
  bool trigger = false;
  base::Notification* cancel_now = nullptr;
  const CallGate* gate = nullptr;
  std::atomic<bool>* cancel_returned = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> reads_after_cancel{0};
  std::atomic<int> cancel_returned_during_read{0};
};

enum class Moment { kRunBegun, kBuilding, kFirstRead, kMidStream, kEndOfInput, kAfterEnd };

struct Case {
  const char* name;
  Moment moment;
  int reads;  // reads the session makes; -1: not fixed
};

TEST(RecognizerCancelTest, CancelAtEveryMomentOfASessionEndsItCanceled) {
  const Case cases[] = {
      {"just after Run began", Moment::kRunBegun, 0},
      {"while the pipeline is built", Moment::kBuilding, -1},
      {"at the first read", Moment::kFirstRead, 1},
      {"mid-stream", Moment::kMidStream, 4},
      {"at the end of the audio", Moment::kEndOfInput, kChunks + 1},
      {"after every thread has ended", Moment::kAfterEnd, kChunks + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager mgr;
    HookedRecognizer r;
    Reader reader;
    base::Notification cancel_now, canceled;
    std::atomic<bool> cancel_returned{false};
    reader.cancel_now = &cancel_now;
    reader.gate = r.gate().get();
    reader.cancel_returned = &cancel_returned;
    r.SetAudioReader(&reader);
    ASSERT_EQ(r.Init(Def(), &mgr), 0);

    // Asks for the cancel and waits until it has returned.
    std::function<void()> cancel_here = [&] {
      cancel_now.Notify();
      canceled.WaitForNotification();
    };
    // Init runs under the recognizer's lock, which Cancel takes: ask for the
    // cancel without waiting for it; the first read holds until it came.
    std::function<void()> cancel_soon = [&] { cancel_now.Notify(); };
    std::function<void()> nothing = [] {};
    cancel_point_on_init = &nothing;
    cancel_point_on_finish = &nothing;
    switch (c.moment) {
      case Moment::kRunBegun:
        r.on_init_session = cancel_here;
        break;
      case Moment::kBuilding:
        cancel_point_on_init = &cancel_soon;
        reader.wait_at = 1;  // no read gets ahead of the cancel
        break;
      case Moment::kFirstRead:
        reader.wait_at = 1;
        reader.trigger = true;
        break;
      case Moment::kMidStream:
        reader.wait_at = 4;
        reader.trigger = true;
        break;
      case Moment::kEndOfInput:
        reader.wait_at = kChunks + 1;
        reader.trigger = true;
        break;
      case Moment::kAfterEnd:
        cancel_point_on_finish = &cancel_here;
        break;
    }
    std::thread canceller([&] {
      cancel_now.WaitForNotification();
      EXPECT_EQ(r.Cancel(), 0);
      cancel_returned = true;
      canceled.Notify();
    });
    speech::logs::RecognizerLog log;
    EXPECT_EQ(r.Run(RecognizerSessionParams(), &log), STATUS_CANCELED);
    canceller.join();
    cancel_point_on_init = nullptr;
    cancel_point_on_finish = nullptr;
    EXPECT_EQ(reader.reads_after_cancel, 0);
    // The cancel returned only once the read it came in had finished.
    EXPECT_EQ(reader.cancel_returned_during_read, 0);
    if (c.reads >= 0) EXPECT_EQ(reader.calls, c.reads);
    // No log from a cancelled session, also when its pipeline had ended.
    EXPECT_EQ(log.ByteSizeLong(), 0u) << log.ShortDebugString();

    // The next session of the same recognizer is not affected, and logs.
    reader.calls = 0;
    reader.wait_at = 0;
    r.on_init_session = nullptr;
    EXPECT_EQ(r.Run(RecognizerSessionParams(), &log), STATUS_SUCCESS);
    EXPECT_EQ(reader.calls, kChunks + 1);
    EXPECT_EQ(log.recognizer_status(), speech::logs::RecognizerLog::COMPLETE_NO_MATCH);
  }
}

// BeginRun (the JNI binding calls it as run() is entered) opens the run: a
// Cancel between it and Run is kept for that Run. A Cancel with no run under
// way, before a session or after one, does nothing.
TEST(RecognizerCancelTest, CancelBeforeRunCountsOnlyAfterBeginRun) {
  ResourceManager mgr;
  ZorbelRecognizer r;
  Reader reader;
  std::atomic<bool> cancel_returned{false};
  reader.cancel_returned = &cancel_returned;
  r.SetAudioReader(&reader);
  ASSERT_EQ(r.Init(Def(), &mgr), 0);

  EXPECT_EQ(r.Cancel(), 0);
  EXPECT_EQ(r.Cancel(), 0);
  EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(reader.calls, kChunks + 1);

  r.BeginRun();
  EXPECT_EQ(r.Cancel(), 0);
  cancel_returned = true;
  reader.calls = 0;
  EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_CANCELED);
  EXPECT_EQ(reader.calls, 0);

  cancel_returned = false;
  EXPECT_EQ(r.Cancel(), 0);  // after the run: nothing
  reader.calls = 0;
  EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(reader.calls, kChunks + 1);
}

}  // namespace
}  // namespace vesko
