#include "speech/vesko3/api/zorbel_recognizer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {

// TestChunkEventStream (test_chunk_event_stream.cc) turns each audio chunk
// into one recognition event: type 0 for 160 bytes, 1 otherwise.

namespace {

class ScriptedReader : public AudioReader {
 public:
  explicit ScriptedReader(std::vector<int> sizes) : sizes_(std::move(sizes)) {}
  int Read(char* buffer, int count) override {
    if (next_ >= sizes_.size()) return 0;
    int n = sizes_[next_++];
    for (int i = 0; i < n && i < count; ++i) buffer[i] = 0;
    return n;
  }

 private:
  std::vector<int> sizes_;
  size_t next_ = 0;
};

class Recorder : public RecognizerCallback {
 public:
  explicit Recorder(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void handleRecognitionEvent(const RecognitionEvent& e) override {
    journal_->push_back(name_ + ":" + std::to_string(e.event_type()));
  }
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

PipelineDef Def(const std::string& text) {
  PipelineDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
  return def;
}

const char kEventPipeline[] = R"(
  stream { name: "input" classname: "CopyStream" }
  stream { name: "recognition_events" classname: "TestChunkEventStream" }
  connect { from: "input" to: "recognition_events" }
)";

TEST(RecognizerTest, DeliversEventsToCallbacksInOrder) {
  ResourceManager mgr;
  ZorbelRecognizer r;
  ScriptedReader reader({160, 100});
  std::vector<std::string> journal;
  Recorder first("first", &journal), second("second", &journal);
  r.SetAudioReader(&reader);
  r.AddCallback(&first);
  r.AddCallback(&second);
  ASSERT_EQ(r.Init(Def(kEventPipeline), &mgr), 0);
  speech::logs::RecognizerLog log;
  EXPECT_EQ(r.Run(RecognizerSessionParams(), &log), STATUS_SUCCESS);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:0", "second:0", "first:1", "second:1"}));
}

TEST(RecognizerTest, StatusCodes) {
  struct Case {
    std::string name;
    std::string def;
    std::vector<int> reads;
    bool init;
    int status;
  };
  const std::vector<Case> cases = {
      {"not initialized", kEventPipeline, {}, false, STATUS_INITIALIZATION_ERROR},
      {"no audio", kEventPipeline, {}, true, STATUS_SUCCESS},
      {"broken reader", kEventPipeline, {160, -1}, true, STATUS_STREAM_BROKEN},
      {"reader claims too much", kEventPipeline, {161}, true, STATUS_STREAM_BROKEN},
      {"no input stream", R"(stream { name: "other" classname: "CopyStream" })", {}, true,
       STATUS_RECOGNITION_ERROR},
      {"unknown class", R"(stream { name: "input" classname: "NoSuchStream" })", {}, true,
       STATUS_RECOGNITION_ERROR},
  };
  for (const Case& c : cases) {
    ResourceManager mgr;
    ZorbelRecognizer r;
    ScriptedReader reader(c.reads);
    r.SetAudioReader(&reader);
    if (c.init) ASSERT_EQ(r.Init(Def(c.def), &mgr), 0) << c.name;
    EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), c.status) << c.name;
  }
  // A manager whose init failed reaches the recognizer as null: the log
  // says so in the Java caller's terms.
  ZorbelRecognizer r;
  std::string errors;
  base_logging::SetAndroidLogHook([&](int prio, const char*, const char* text) {
    if (prio == ANDROID_LOG_ERROR) errors += text;
  });
  EXPECT_EQ(r.Init(PipelineDef(), nullptr), STATUS_INITIALIZATION_ERROR);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_THAT(errors, ::testing::HasSubstr(
                          "Resource manager is null.  Create a ResourceManager using "
                          "LoadResources() (no models: the ResourceManager is null, or its "
                          "initFromFile or initFromProto failed (the reason is logged above) "
                          "or was not called)"));
}

TEST(RecognizerTest, DecoderStreamIsTheDeprecatedEventSource) {
  ResourceManager mgr;
  ZorbelRecognizer r;
  ScriptedReader reader({160});
  std::vector<std::string> journal;
  Recorder rec("r", &journal);
  r.SetAudioReader(&reader);
  r.AddCallback(&rec);
  std::vector<std::string> warnings;
  base_logging::SetAndroidLogHook([&](int prio, const char*, const char* text) {
    if (prio == ANDROID_LOG_WARN) warnings.push_back(text);
  });
  ASSERT_EQ(r.Init(Def(R"(
    stream { name: "input" classname: "CopyStream" }
    stream { name: "decoder" classname: "TestChunkEventStream" }
    connect { from: "input" to: "decoder" })"),
                   &mgr),
            0);
  EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_SUCCESS);
  base_logging::SetAndroidLogHook(nullptr);
  EXPECT_EQ(journal, (std::vector<std::string>{"r:0"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::HasSubstr(
                               "Use 'recognition_events' instead of 'decoder' for "
                               "RecognitionEvents.  'decoder' is deprecated"));
}

// Holds its first read until the recognizer's gate has closed, a little
// longer, then lets it finish.
class GateReader : public AudioReader {
 public:
  explicit GateReader(const CallGate* gate) : gate_(gate) {}
  int Read(char*, int count) override {
    entered = true;
    while (!gate_->closed()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
    return count;
  }
  std::atomic<bool> entered{false}, finished{false};

 private:
  const CallGate* gate_;
};

TEST(RecognizerTest, CancelFromAnotherThreadWaitsForTheReadUnderWay) {
  ResourceManager mgr;
  ZorbelRecognizer r;
  GateReader reader(r.gate().get());
  r.SetAudioReader(&reader);
  ASSERT_EQ(r.Init(Def(kEventPipeline), &mgr), 0);
  EXPECT_EQ(r.Cancel(), 0);  // no session: nothing happens
  int status = -1;
  std::thread run([&] { status = r.Run(RecognizerSessionParams(), nullptr); });
  while (!reader.entered) std::this_thread::yield();
  r.Cancel();
  EXPECT_TRUE(reader.finished);
  r.Cancel();
  run.join();
  EXPECT_EQ(status, STATUS_CANCELED);
}

// A read that waits for what the embedder does only once its cancel has
// returned (a microphone queue it stops before cancelling): the first read
// blocks until released; later reads give kChunks chunks, then the end.
class BlockingReader : public AudioReader {
 public:
  int Read(char* buffer, int count) override {
    if (block && !blocked.exchange(true)) {
      std::unique_lock<std::mutex> lock(mu);
      released_cv.wait(lock, [&] { return released; });
      std::fill(buffer, buffer + count, 1);
      return count;
    }
    if (++reads > 8) return 0;
    std::fill(buffer, buffer + count, 0);
    return count;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    released_cv.notify_all();
  }
  bool block = true;
  std::atomic<bool> blocked{false};
  std::atomic<int> reads{0};

 private:
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
};

// Cancel waits for a read under way a bounded time only: it returns while
// the read still blocks (twice in one session), the chunk that read brings
// back afterwards is dropped, the session ends cancelled, and the next one
// runs to its end.
TEST(RecognizerTest, CancelReturnsWhileAReadStillBlocks) {
  ResourceManager mgr;
  ZorbelRecognizer r;
  BlockingReader reader;
  std::vector<std::string> journal;
  Recorder recorder("r", &journal);
  r.SetAudioReader(&reader);
  r.AddCallback(&recorder);
  ASSERT_EQ(r.Init(Def(kEventPipeline), &mgr), 0);
  int status = -1;
  std::thread run([&] { status = r.Run(RecognizerSessionParams(), nullptr); });
  while (!reader.blocked) std::this_thread::yield();
  // A cancel that never returns would leave the read blocked: the watchdog
  // releases it after a while, and the test then fails instead of hanging.
  std::atomic<bool> returned{false}, released_by_watchdog{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    released_by_watchdog = !returned;
    reader.Release();
  });
  EXPECT_EQ(r.Cancel(), 0);
  EXPECT_EQ(r.Cancel(), 0);
  returned = true;
  watchdog.join();
  EXPECT_FALSE(released_by_watchdog) << "Cancel waited until the read was released";
  run.join();
  EXPECT_EQ(status, STATUS_CANCELED);
  EXPECT_EQ(reader.reads, 0);
  EXPECT_TRUE(journal.empty()) << journal.size() << " events";

  reader.block = false;
  EXPECT_EQ(r.Run(RecognizerSessionParams(), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(reader.reads, 9);
  EXPECT_EQ(journal.size(), 8u);
}

// Endless 160-byte chunks (up to a bound), each one event.
class EndlessReader : public AudioReader {
 public:
  int Read(char* buffer, int count) override {
    if (++reads > 100000) return 0;
    std::fill(buffer, buffer + count, 0);
    return count;
  }
  std::atomic<int> reads{0};
};

// At its first event cancels from inside itself, or asks the test's thread
// to and holds until the gate has closed; counts the events that begin
// after a cancel returned.
class CancelingCallback : public RecognizerCallback {
 public:
  CancelingCallback(ZorbelRecognizer* r, bool inside) : r_(r), inside_(inside) {}
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}
  void handleRecognitionEvent(const RecognitionEvent&) override {
    if (cancel_returned) ++after_cancel;
    if (++events > 1) return;
    if (inside_) {
      r_->Cancel();
      cancel_returned = true;
      return;
    }
    asked = true;
    while (!r_->gate()->closed()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }
  std::atomic<bool> asked{false}, finished{false}, cancel_returned{false};
  std::atomic<int> events{0}, after_cancel{0};

 private:
  ZorbelRecognizer* r_;
  bool inside_;
};

// A Cancel from another thread waits for the callback under way; one from
// inside a callback returns at once; either way no callback begins after it
// has returned, and the session ends cancelled.
TEST(RecognizerTest, NoCallbackBeginsAfterACancelReturned) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "from inside the callback" : "from another thread");
    ResourceManager mgr;
    ZorbelRecognizer r;
    EndlessReader reader;
    CancelingCallback callback(&r, inside);
    r.SetAudioReader(&reader);
    r.AddCallback(&callback);
    ASSERT_EQ(r.Init(Def(kEventPipeline), &mgr), 0);
    int status = -1;
    std::thread run([&] { status = r.Run(RecognizerSessionParams(), nullptr); });
    if (!inside) {
      while (!callback.asked) std::this_thread::yield();
      r.Cancel();
      EXPECT_TRUE(callback.finished);
      callback.cancel_returned = true;
    }
    run.join();
    EXPECT_EQ(status, STATUS_CANCELED);
    EXPECT_EQ(callback.after_cancel, 0);
    EXPECT_LT(reader.reads, 100000);
  }
}

TEST(RecognizerTest, WrongEventTypeIsDroppedWithWarning) {
  ZorbelRecognizer r;
  RecognitionEventOutputStream out(&r);
  std::vector<std::string> warnings;
  base_logging::SetAndroidLogHook([&](int prio, const char*, const char* text) {
    if (prio == ANDROID_LOG_WARN) warnings.push_back(text);
  });
  EXPECT_FALSE(out.Write(std::make_shared<String>("x")).IsError());
  EXPECT_FALSE(out.Write(nullptr).IsError());
  base_logging::SetAndroidLogHook(nullptr);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], testing::HasSubstr("Expected RecognizerEvent, got N5vesko6StringE"));
  EXPECT_THAT(warnings[1], testing::HasSubstr("No results pulled from upper stream."));
}

// Gives the scripted chunk sizes, then, when endless, 160-byte chunks up to
// kMaxReads, the first of them once `released` is set (or after 10 s): the
// session must end through the failure, not through the end of the audio.
class OutOfMemoryReader : public AudioReader {
 public:
  static constexpr int kMaxReads = 100000;
  OutOfMemoryReader(std::vector<int> sizes, bool endless)
      : sizes_(std::move(sizes)), endless_(endless) {}
  int Read(char* buffer, int count) override {
    const size_t next = reads++;
    if (next < sizes_.size()) {
      for (int i = 0; i < sizes_[next] && i < count; ++i) buffer[i] = 0;
      return sizes_[next];
    }
    if (!endless_ || next >= kMaxReads) return 0;
    for (int i = 0; next == sizes_.size() && i < 1000 && !released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < count; ++i) buffer[i] = 0;
    return count;
  }
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};

 private:
  const std::vector<int> sizes_;
  const bool endless_;
};

// TestOutOfMemoryStream (test_out_of_memory_stream.cc) throws std::bad_alloc
// on a 99-byte chunk: on the thread that delivers the events, and on a thread
// of its own beside it, whose failure must stop the event thread's endless
// audio. The session ends with status 2 and the log names the stream; the
// recognizer's next session runs as any other.
TEST(RecognizerTest, OutOfMemoryInAStreamEndsOnlyItsSession) {
  const struct {
    std::string name;
    std::string def;
  } cases[] = {
      {"on the event thread", R"(
        stream { name: "input" classname: "CopyStream" }
        stream { name: "oom" classname: "TestOutOfMemoryStream" }
        stream { name: "recognition_events" classname: "TestChunkEventStream" }
        connect { from: "input" to: "oom" }
        connect { from: "oom" to: "recognition_events" })"},
      {"on a thread of its own", R"(
        stream { name: "input" classname: "CopyStream" }
        stream { name: "oom" classname: "TestOutOfMemoryStream" }
        stream { name: "recognition_events" classname: "TestChunkEventStream" }
        connect { from: "input" to: "oom" }
        connect { from: "input" to: "recognition_events" }
        thread { stream: "oom" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager mgr;
    ZorbelRecognizer r;
    std::vector<std::string> journal;
    Recorder recorder("r", &journal);
    r.AddCallback(&recorder);
    ASSERT_EQ(r.Init(Def(c.def), &mgr), 0);

    OutOfMemoryReader failing({160, 99}, /*endless=*/true);
    std::mutex mu;
    std::string errors;
    base_logging::SetAndroidLogHook([&](int prio, const char*, const char* text) {
      if (prio != ANDROID_LOG_ERROR) return;
      std::lock_guard<std::mutex> lock(mu);
      errors += std::string(text) + "\n";
      failing.released = true;
    });
    r.SetAudioReader(&failing);
    speech::logs::RecognizerLog log;
    EXPECT_EQ(r.Run(RecognizerSessionParams(), &log), STATUS_RECOGNITION_ERROR);
    base_logging::SetAndroidLogHook(nullptr);
    EXPECT_THAT(errors, testing::HasSubstr("out of memory in stream 'oom'"));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("std::terminate")));
    EXPECT_LT(failing.reads, OutOfMemoryReader::kMaxReads);
    EXPECT_EQ(log.ByteSizeLong(), 0u);

    journal.clear();
    OutOfMemoryReader sound({160, 160}, /*endless=*/false);
    r.SetAudioReader(&sound);
    EXPECT_EQ(r.Run(RecognizerSessionParams(), &log), STATUS_SUCCESS);
    EXPECT_EQ(journal, (std::vector<std::string>{"r:0", "r:0"}));
  }
}

}  // namespace
}  // namespace vesko
