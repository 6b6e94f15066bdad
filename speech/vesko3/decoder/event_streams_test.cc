/*
 * Checks the filters and the logging stream by feeding them scripted objects and comparing short
 * text forms of what comes out. Small factories build one object of each kind, and Describe names
 * them, so "R1" is a recognition event of type 1. The logging tests replace the wall clock with
 * fixed values and read the stamps back from the logger they share with the stream. Setup has to
 * store the logger and set the manager before Init, which stops the process if either is missing.
 */
#include "speech/vesko3/decoder/event_streams.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

using testing_util::ScriptedStream;

ObjectPtr Recognition(int event_type) {
  RecognitionEvent e;
  // The type is taken as a number so that it matches the number Describe prints.
  e.set_event_type(static_cast<RecognitionEvent::EventType>(event_type));
  return std::make_shared<MessageObject<RecognitionEvent>>(e);
}
ObjectPtr Decoder(int frames) {
  DecoderEvent e;
  e.set_frames_processed(frames);
  return std::make_shared<MessageObject<DecoderEvent>>(e);
}
ObjectPtr Endpointer(int64_t time_usec) {
  EndpointerEvent e;
  e.set_time_usec(time_usec);
  return std::make_shared<MessageObject<EndpointerEvent>>(e);
}
ObjectPtr Predicted() {
  return std::make_shared<MessageObject<PredictedRecognitionEvent>>(
      PredictedRecognitionEvent());
}
ObjectPtr Audio() {
  return std::make_shared<MessageObject<AudioEvent>>(AudioEvent());
}

// Short names of event objects: R<type>, D<frames>, EP<usec>, P, A, null.
std::string Describe(const ObjectPtr& o) {
  // Null objects are legal stream contents here, so they get a name of their own rather than "?".
  if (o == nullptr) return "null";
  if (auto* r = dynamic_cast<const MessageObject<RecognitionEvent>*>(o.get())) {
    return "R" + std::to_string(r->message().event_type());
  }
  if (auto* d = dynamic_cast<const MessageObject<DecoderEvent>*>(o.get())) {
    return "D" + std::to_string(d->message().frames_processed());
  }
  if (auto* e = dynamic_cast<const MessageObject<EndpointerEvent>*>(o.get())) {
    return "EP" + std::to_string(e->message().time_usec());
  }
  if (dynamic_cast<const MessageObject<PredictedRecognitionEvent>*>(o.get())) {
    return "P";
  }
  if (dynamic_cast<const MessageObject<AudioEvent>*>(o.get())) return "A";
  return "?";
}

// Everything read until a failure, and the failure.
std::vector<std::string> ReadAll(InputStream* stream, Res* end) {
  std::vector<std::string> out;
  for (;;) {
    // Starts out null for each read, so a read that succeeds without setting it shows as "null".
    ObjectPtr o;
    Res res = stream->Read(&o);
    if (res.IsError()) {
      *end = res;
      return out;
    }
    out.push_back(Describe(o));
  }
}

// Goes through the registry to test the names a pipeline would use. The result is null when the
// name is unknown or the class is not an InputStream; EXPECT does not stop the test, so callers
// must assert before using it.
std::shared_ptr<InputStream> Create(const std::string& classname) {
  std::shared_ptr<InputStream> stream(dynamic_cast<InputStream*>(
      ObjectRegistry::Instance::get()->Create(classname)));
  EXPECT_NE(stream, nullptr) << classname;
  return stream;
}

TEST(EventFilterStreamTest, EachFilterHandsOnItsKindOnly) {
  // Two recognition and two decoder events are mixed in to show that order is kept, and the null
  // object and the audio event must be dropped by all four filters.
  const std::vector<ObjectPtr> input = {Decoder(3), nullptr, Audio(), Recognition(1),
                                        Endpointer(20), Predicted(), Recognition(0),
                                        Decoder(4)};
  const struct {
    const char* classname;
    std::vector<std::string> out;
  } cases[] = {
      {"RecognitionEventFilterStream", {"R1", "R0"}},
      {"DecoderEventFilterStream", {"D3", "D4"}},
      {"EndpointerEventFilterStream", {"EP20"}},
      {"PredictedRecognitionEventFilterStream", {"P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classname);
    std::shared_ptr<InputStream> filter = Create(c.classname);
    ASSERT_NE(filter, nullptr);
    ASSERT_TRUE(filter->Init(Params()).ok());
    auto upstream = std::make_shared<ScriptedStream>(input);
    ASSERT_TRUE(filter->Connect(upstream).ok());
    Res end;
    EXPECT_EQ(ReadAll(filter.get(), &end), c.out);
    EXPECT_TRUE(end.Is(END_OF_STREAM));
  }
}

TEST(EventFilterStreamTest, OneReadSkipsOtherObjectsAndStopsAtAFailure) {
  RecognitionEventFilterStream filter;
  // The script ends in STREAM_CANCELED rather than the usual end of stream, so the test can tell
  // that the filter returns the input's own code.
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<ObjectPtr>{Decoder(1), nullptr, Audio(), Recognition(2), Decoder(2)},
      Res(STREAM_CANCELED));
  ASSERT_TRUE(filter.Connect(upstream).ok());
  ObjectPtr out;
  ASSERT_TRUE(filter.Read(&out).ok());
  EXPECT_EQ(Describe(out), "R2");
  // One Read took four from the input: the decoder event, the null, the audio event and then the
  // match. It must not read ahead to the fifth.
  EXPECT_EQ(upstream->reads(), 4);
  // Only other objects remain: the input's failure comes back, out untouched.
  EXPECT_TRUE(filter.Read(&out).Is(STREAM_CANCELED));
  EXPECT_EQ(Describe(out), "R2");
  // A second input is refused.
  EXPECT_TRUE(filter.Connect(upstream).Is(STREAM_NOT_CONNECTABLE));
}

// A recognition-event stream with a scripted clock.
class ClockedEventStream : public RecognitionEventStream {
 public:
  bool clock_works = true;
  int64_t seconds = 0;
  int64_t microseconds = 0;

 protected:
  bool ReadWallClock(int64_t* s, int64_t* us) const override {
    // Fails without writing the outputs, as the real clock does.
    if (!clock_works) return false;
    *s = seconds;
    *us = microseconds;
    return true;
  }
};

class RecognitionEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is stored as a pointer to a const shared pointer, the form in which Init receives
    // it from the manager.
    auto holder = std::make_shared<const std::shared_ptr<Logger>>(logger_);
    manager_.StoreResource("logger", std::any(holder));
    stream_.SetResourceManager(&manager_);
    ASSERT_TRUE(stream_.Init(Params()).ok());
  }

  // generation_time_ms of the logged recognition events, in order.
  std::vector<int64_t> LoggedTimes() const {
    std::vector<int64_t> times;
    for (const Loggable& item : logger_->Snapshot()) {
      // Skips log entries of other kinds, so the returned times belong to recognition events
      // alone.
      if (!item.HasExtension(RecognitionEvent::log_id)) continue;
      const RecognitionEvent& e = item.GetExtension(RecognitionEvent::log_id);
      EXPECT_TRUE(e.has_generation_time_ms());
      times.push_back(e.generation_time_ms());
    }
    return times;
  }

  // Shared with the stream through the manager, which lets the tests read what the stream has
  // written.
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(-1);
  ResourceManager manager_;
  // Declared last, and so destroyed first, because it holds a pointer to manager_.
  ClockedEventStream stream_;
};

TEST_F(RecognitionEventStreamTest, HandsOnEverythingAndLogsRecognitionEvents) {
  const std::vector<ObjectPtr> input = {Decoder(1), nullptr, Recognition(0),
                                        Audio(), Recognition(1)};
  ASSERT_TRUE(stream_.Connect(std::make_shared<ScriptedStream>(input)).ok());
  // Both events get 1700000000 * 1000 + 999999 / 1000 = 1700000000999. Rounding up would give
  // 1700000001000, so this value shows which way the division goes.
  stream_.seconds = 1700000000;
  stream_.microseconds = 999999;
  for (const ObjectPtr& expected : input) {
    ObjectPtr out;
    ASSERT_TRUE(stream_.Read(&out).ok());
    // The very object read, not a stamped copy.
    EXPECT_EQ(out, expected);
    if (auto* r = dynamic_cast<const MessageObject<RecognitionEvent>*>(out.get())) {
      EXPECT_FALSE(r->message().has_generation_time_ms());
    }
  }
  ObjectPtr out;
  EXPECT_TRUE(stream_.Read(&out).Is(END_OF_STREAM));
  // Microseconds are truncated: 999,999 us is 999 ms.
  EXPECT_EQ(LoggedTimes(), (std::vector<int64_t>{1700000000999, 1700000000999}));
}

// The clock is read only for recognition events, so the decoder event still passes and the failure
// comes with the second read.
TEST_F(RecognitionEventStreamTest, FailedClockReadIsAStreamFailure) {
  ASSERT_TRUE(stream_
                  .Connect(std::make_shared<ScriptedStream>(
                      std::vector<ObjectPtr>{Decoder(1), Recognition(0)}))
                  .ok());
  stream_.clock_works = false;
  ObjectPtr out;
  ASSERT_TRUE(stream_.Read(&out).ok());  // no clock needed for other objects
  const Res res = stream_.Read(&out);
  EXPECT_TRUE(res.Is(GENERIC_STREAM_FAILURE));
  EXPECT_STREQ(res.Message(), "Unable to obtain event generation time");
  // The failed read returns before the logger is reached, so no event without a time gets into the
  // log.
  EXPECT_TRUE(LoggedTimes().empty());
}

TEST_F(RecognitionEventStreamTest, UnconnectedStreamLogsAndFails) {
  stream_.set_name("events");
  speech::TestLogCapture log;
  ObjectPtr out;
  // The error comes from the base class's Read and is returned before the event or the clock is
  // looked at.
  EXPECT_TRUE(stream_.Read(&out).Is(INITIALIZATION_ERROR));
  EXPECT_NE(log.Text().find("CopyStream 'events' not connected"), std::string::npos);
}

TEST(RecognitionEventStreamDeathTest, MissingLoggerIsFatal) {
  ResourceManager manager;
  RecognitionEventStream stream;
  stream.SetResourceManager(&manager);
  // The statement runs in a child process, so the test itself goes on to the second case.
  EXPECT_DEATH(stream.Init(Params()), "no logger configured");
  // Has no manager at all, unlike the stream above, whose manager merely lacks the "logger" entry.
  RecognitionEventStream unmanaged;
  EXPECT_DEATH(unmanaged.Init(Params()), "no resource manager configured");
}

}  // namespace
}  // namespace vesko
