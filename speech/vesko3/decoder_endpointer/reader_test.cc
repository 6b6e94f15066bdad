/*
 * Drives the readers with scripted frames and checks the silences, waits, features and verdicts
 * they produce. The acoustic tests run the real reader thread; GatedStream tells them when that
 * thread has taken everything, and FakeClock replaces sleeping, so the outcome of a forced-latency
 * wait does not depend on scheduling. The mic closer tests start no thread: they call Init, which
 * fails by design, attach a scripted model output and then call ProcessFrame directly. Frames are
 * written in milliseconds, while events and expected segments are in microseconds.
 */
#include "speech/vesko3/decoder_endpointer/reader.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "base/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/endpointer_stream.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_util::ScriptedStream;

// An endpointer decision frame at t ms, decided at t + decided_after ms.
std::shared_ptr<const Frame> Decision(int64_t t_ms, std::vector<float> values,
                                      int64_t decided_after_ms = 0) {
  auto frame = std::make_shared<EndpointerFrame>();
  // Frame times are nanoseconds: 10 ms is stored as 10000000 and comes out of the reader as 10000.
  frame->timestamp = t_ms * 1000000;
  frame->detected_time = (t_ms + decided_after_ms) * 1000000;
  frame->channels[0] = std::move(values);
  return frame;
}
// The decision comes 5 ms after the frame, so that mixing up the two times would show: Speech(10)
// has frame time 10000 and decision time 15000.
std::shared_ptr<const Frame> Speech(int64_t t_ms) { return Decision(t_ms, {1.0f}, 5); }
std::shared_ptr<const Frame> Silence(int64_t t_ms) { return Decision(t_ms, {0.0f}, 5); }

DecoderEvent EventAt(int64_t end_usec) {
  DecoderEvent event;
  event.set_end_time_usec(end_usec);
  return event;
}

SilenceSegment Closed(int64_t start, int64_t end, int64_t decided) {
  return {start, end, decided, false};
}
SilenceSegment Open(int64_t start, int64_t end, int64_t decided) {
  return {start, end, decided, true};
}

// Makes failed matcher checks print a segment's fields.
std::ostream& operator<<(std::ostream& os, const SilenceSegment& s) {
  return os << "{" << s.start_usec << " " << s.end_usec << " " << s.decided_usec
            << (s.open ? " open}" : "}");
}

// Hands out its objects, then blocks until more are appended or it is
// ended. Lets a test know when the reader has taken everything: the reader
// is then back in Read, so each object it got has been queued or processed.
class GatedStream : public InputStream {
 public:
  explicit GatedStream(std::vector<ObjectPtr> objects = {}) : objects_(objects.begin(), objects.end()) {}

  Res Read(ObjectPtr* out) override {
    MutexLock lock(&mu_);
    waiting_ = true;
    // Wakes WaitUntilDrained, which may be waiting for the reader to come back here.
    cv_.SignalAll();
    while (objects_.empty() && end_.ok()) cv_.Wait(&mu_);
    waiting_ = false;
    // Objects still queued go out before the end status, so ending the stream loses none of them.
    if (!objects_.empty()) {
      *out = objects_.front();
      objects_.pop_front();
      return Res();
    }
    return end_;
  }

  void Append(const std::vector<ObjectPtr>& objects) {
    MutexLock lock(&mu_);
    objects_.insert(objects_.end(), objects.begin(), objects.end());
    cv_.SignalAll();
  }
  // The status has to be an error, because an OK one means "not ended" and would leave Read
  // waiting.
  void End(Res status = END_OF_STREAM) {
    MutexLock lock(&mu_);
    end_ = status;
    cv_.SignalAll();
  }
  // Blocks until the reader waits in Read with nothing left to take.
  void WaitUntilDrained() {
    // Both conditions are needed. Right after Append, waiting_ can still be true from the earlier
    // Read, but the queue is not empty; once the last object is taken the queue is empty, but
    // waiting_ stays false until the reader returns.
    MutexLock lock(&mu_);
    while (!(waiting_ && objects_.empty())) cv_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<ObjectPtr> objects_;
  // Stays OK until End is called, which is how Read knows to keep waiting.
  Res end_;
  bool waiting_ = false;
};

// A clock that moves only when slept on; each sleep can run an action.
struct FakeClock {
  absl::Time now = absl::UnixEpoch();
  int sleeps = 0;
  // Receives the number of the sleep, counted from 1, and runs on the thread that is waiting in
  // UpdateWithDecoderEvent.
  std::function<void(int)> on_sleep = [](int) {};

  // The functions capture this, so the clock must outlive the reader. on_sleep is looked up at
  // each sleep and may therefore be set after the reader is built.
  ReaderClock Get() {
    return {[this] { return now; },
            [this](absl::Duration d) {
              now += d;
              on_sleep(++sleeps);
            }};
  }
};

TEST(AcousticEndpointerReaderTest, SegmentsFromEndpointerFrames) {
  // Speech at 10 closes the initial silence; 30 opens the next one, 40 extends it and 50 closes
  // it; 60 opens the last, which no speech ends. The string is skipped. Nothing is pruned, since
  // without a decoder event the decoder's time stays 0.
  auto input = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
      Speech(10), Speech(20), Silence(30), std::make_shared<String>("skipped"), Silence(40),
      Speech(50), Silence(60), Silence(70)});
  AcousticEndpointerReader reader(input, false, 0);
  ASSERT_TRUE(reader.Start().ok());
  EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
  EXPECT_THAT(reader.GetSilenceSegments(),
              ElementsAre(Closed(0, 10000, 15000), Closed(30000, 50000, 55000),
                          Open(60000, 70000, 75000)));
  // The last frame, at 70 ms, was decided at 75 ms, and that decision time is what counts as the
  // side input's progress.
  EXPECT_EQ(reader.DetectedTimeUsec(), 75000);
  EXPECT_EQ(reader.DecoderLatencyMs(), 75);

  // Before any speech the initial silence grows with every frame.
  AcousticEndpointerReader quiet(
      std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{Silence(10), Silence(20)}), false,
      0);
  ASSERT_TRUE(quiet.Start().ok());
  EXPECT_TRUE(quiet.Join().Is(END_OF_STREAM));
  EXPECT_THAT(quiet.GetSilenceSegments(), ElementsAre(Open(0, 20000, 25000)));

  // 50000 tests the inclusive end. 55000 lies in the gap between two silences, even though it is
  // when the second one was decided: decision times play no part in the search. 900000 is far past
  // the last frame but belongs to the open silence.
  struct Query {
    int64_t time_usec;
    bool found;
    SilenceSegment segment;
  } queries[] = {
      {5000, true, Closed(0, 10000, 15000)},
      {40000, true, Closed(30000, 50000, 55000)},
      {50000, true, Closed(30000, 50000, 55000)},
      {55000, false, {}},
      {60000, true, Open(60000, 70000, 75000)},
      {900000, true, Open(60000, 70000, 75000)},
  };
  for (const Query& q : queries) {
    SilenceSegment segment;
    EXPECT_EQ(reader.GetSilenceSegmentAt(q.time_usec, &segment), q.found) << q.time_usec;
    // The segment is compared only on a hit, as a miss does not write it.
    if (q.found) EXPECT_EQ(segment, q.segment) << q.time_usec;
  }
}

// With forced latency each decoder event processes the frames up to its
// time plus 20 ms, so the segments can be followed event by event: a closed
// segment goes with the first frame processed after an event at or beyond
// its end.
TEST(AcousticEndpointerReaderTest, SegmentsGrowAndArePruned) {
  std::vector<ObjectPtr> frames;
  for (auto [t, v] : std::vector<std::pair<int64_t, float>>{
           {10, 1}, {20, 1}, {30, 0}, {40, 0}, {50, 1}, {60, 0}, {70, 0}, {80, 0}}) {
    frames.push_back(Decision(t, {v}));
  }
  auto input = std::make_shared<GatedStream>(frames);
  AcousticEndpointerReader reader(input, true, 20);
  ASSERT_TRUE(reader.Start().ok());
  // All eight frames are queued before the first event, so none of the events has to wait.
  input->WaitUntilDrained();
  // The targets are 20, 30, 40, 50 and 70 ms. The second event, at 10000, processes the frame at
  // 30, which opens a new silence and drops the one that ended at 10000. The frame at 80 lies
  // beyond the last target and is not processed.
  struct Step {
    int64_t event_usec;
    std::vector<SilenceSegment> expected;
  } steps[] = {
      {0, {Closed(0, 10000, 10000)}},
      {10000, {Open(30000, 30000, 30000)}},
      {20000, {Open(30000, 40000, 40000)}},
      {30000, {Closed(30000, 50000, 50000)}},
      {50000, {Open(60000, 70000, 70000)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event_usec);
    ASSERT_TRUE(reader.UpdateWithDecoderEvent(EventAt(step.event_usec)).ok());
    EXPECT_THAT(reader.GetSilenceSegments(), ElementsAreArray(step.expected));
  }
  // The reader is blocked in Read, so without this Join would not return.
  input->End();
  EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
}

TEST(AcousticEndpointerReaderTest, TwoValueFrameStopsTheThread) {
  auto input = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
      Speech(10), Silence(20), Decision(30, {1.0f, 0.0f}), Speech(40)});
  AcousticEndpointerReader reader(input, false, 0);
  ::testing::internal::CaptureStderr();
  // The capture has to begin before the thread starts, because the error is logged on the reader's
  // thread.
  ASSERT_TRUE(reader.Start().ok());
  const Res result = reader.Join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Expected frame size of 1; actual: 2"));
  EXPECT_TRUE(result.Is(STREAM_INVALID_FRAME_DIMENSION));
  // The bad frame still extended the open silence; later events read it.
  EXPECT_TRUE(reader.UpdateWithDecoderEvent(EventAt(50000)).ok());
  EXPECT_THAT(reader.GetSilenceSegments(),
              ElementsAre(Closed(0, 10000, 15000), Open(20000, 30000, 30000)));
  // The reader stopped at the third object; the speech frame at 40 was not read.
  EXPECT_EQ(input->reads(), 3);
}

TEST(AcousticEndpointerReaderTest, TwoValueFrameWithForcedLatencyFailsTheEvent) {
  auto input = std::make_shared<ScriptedStream>(
      std::vector<ObjectPtr>{Speech(10), Decision(20, {1.0f, 0.0f}), Speech(30)});
  AcousticEndpointerReader reader(input, true, 0);
  ASSERT_TRUE(reader.Start().ok());
  // The thread only queues frames here, so it ends normally and does not notice the bad one; the
  // error surfaces in the event call instead.
  EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
  ::testing::internal::CaptureStderr();
  // The frame at 10 is processed and removed first. The bad frame then blocks the front of the
  // queue, so the one behind it is not reached.
  EXPECT_TRUE(reader.UpdateWithDecoderEvent(EventAt(40000)).Is(STREAM_INVALID_FRAME_DIMENSION));
  // The frame stays queued and fails again.
  EXPECT_TRUE(reader.UpdateWithDecoderEvent(EventAt(40000)).Is(STREAM_INVALID_FRAME_DIMENSION));
  ::testing::internal::GetCapturedStderr();
}

// Decoder at 1.0 s with 200 ms of forced latency: exactly the frames up to
// 1.2 s are processed, once the reader has read past 1.2 s or its input has
// ended; the wait polls every 10 ms for at most 100 s.
TEST(ReaderTest, ForcedLatencyWait) {
  struct Case {
    std::string name;
    std::vector<int64_t> before;  // frame times (ms) read before the event
    std::vector<int64_t> later;   // appended at the first sleep
    bool ended = false;           // the input ends before the event
    int end_at_sleep = 0;         // the input ends during this sleep
    int32_t expected_code = 0;
    int expected_sleeps = 0;
    int64_t expected_last_ms = 0;  // newest processed frame time
  };
  // The target is 1200 ms throughout. In the first case the frame at 1300 proves that nothing up
  // to the target is missing, and it is not processed itself. The end during sleep 10000 falls at
  // exactly 100 s and is still seen; one sleep later the wait has already given up.
  const std::vector<Case> cases = {
      {"read ahead: no wait", {900, 1000, 1100, 1200, 1300}, {}, false, 0, 0, 0, 1200},
      {"behind: waits for the reader", {900, 1000, 1100}, {1200, 1300}, false, 0, 0, 1, 1200},
      {"input ended: no wait", {900, 1100}, {}, true, 0, 0, 0, 1100},
      {"input ends within 100 s", {}, {}, false, 10000, 0, 10000, 0},
      {"input ends after 100 s", {}, {}, false, 10001, JOIN_THREAD_FAILED, 10001, 0},
      {"input never ends", {}, {}, false, 0, JOIN_THREAD_FAILED, 10001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ObjectPtr> before;
    for (int64_t t : c.before) before.push_back(Decision(t, {0.0f}));
    auto input = std::make_shared<GatedStream>(before);
    FakeClock clock;
    AcousticEndpointerReader reader(input, true, 200, clock.Get());
    // Set after the reader is constructed because it joins that reader.
    clock.on_sleep = [&](int n) {
      if (n == 1 && !c.later.empty()) {
        std::vector<ObjectPtr> later;
        for (int64_t t : c.later) later.push_back(Decision(t, {0.0f}));
        input->Append(later);
        // Makes sure the new frames are in the reader's queue before the wait looks again, which
        // is why exactly one sleep is expected.
        input->WaitUntilDrained();
      }
      if (n == c.end_at_sleep) {
        input->End();
        // Joining inside the sleep guarantees that the end flag is set before the next look. It
        // cannot deadlock, as the wait sleeps without holding the reader's mutex.
        EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
      }
    };
    ASSERT_TRUE(reader.Start().ok());
    // Makes the reader's progress before the event certain; otherwise the expected number of
    // sleeps could vary.
    input->WaitUntilDrained();
    if (c.ended) {
      input->End();
      EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
    }
    const Res res = reader.UpdateWithDecoderEvent(EventAt(1000000));
    EXPECT_EQ(res.code(), c.expected_code) << res;
    if (res.IsError()) EXPECT_STREQ(res.Message(), "Could not read enough frames.");
    EXPECT_EQ(clock.sleeps, c.expected_sleeps);
    if (res.ok()) {
      // The event is at 1000 ms, so that is the lower bound when no frame, or only earlier ones,
      // were processed.
      EXPECT_EQ(reader.DetectedTimeUsec(), std::max<int64_t>(c.expected_last_ms, 1000) * 1000);
      // Without a processed frame the last frame time is 0, which puts the side input 1000 ms
      // behind the decoder.
      EXPECT_EQ(reader.DecoderLatencyMs(), c.expected_last_ms == 0 ? -1000
                                                                   : c.expected_last_ms - 1000);
    }
    // True if the thread was joined above or during the sleep that ended the input, so that it is
    // not joined again.
    const bool joined = c.ended || (c.end_at_sleep != 0 && clock.sleeps >= c.end_at_sleep);
    if (!joined) {
      // Ending the input matters for the check below: the next target is 1100 + 200 = 1300 ms,
      // which the queued frame only equals, so that wait finishes at once only because the stream
      // has ended.
      input->End();
      EXPECT_TRUE(reader.Join().Is(END_OF_STREAM));
      if (res.ok() && c.expected_last_ms == 1200) {
        // The frame past the target stayed queued for the next event.
        ASSERT_TRUE(reader.UpdateWithDecoderEvent(EventAt(1100000)).ok());
        EXPECT_EQ(reader.DetectedTimeUsec(), 1300000);
      }
    }
  }
}

TEST(ReaderTest, ReadErrorsEndTheThread) {
  // Cancellation and a normal end are expected ways to stop and stay out of the log; any other
  // error is reported. Join returns the status in each case.
  struct Row {
    Res end;
    bool logged;
  } rows[] = {{END_OF_STREAM, false}, {STREAM_CANCELED, false}, {STREAM_BROKEN, true}};
  for (const Row& r : rows) {
    auto input = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{}, r.end);
    // Uses the real clock, so a wait that overlooked the end of the input would hold the test up
    // for 100 s.
    AcousticEndpointerReader reader(input, true, 200);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reader.Start().ok());
    EXPECT_EQ(reader.Join().code(), r.end.code());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Read error: ") != std::string::npos, r.logged) << log;
    // An ended input satisfies a forced-latency wait at once.
    EXPECT_TRUE(reader.UpdateWithDecoderEvent(EventAt(1000000)).ok());
  }
}

// Events at 0, 100, 200 and 300 ms with 0, 1, 3 and 6 phones: 20 phones per
// second over the last second.
TEST(EndToEndMicCloserReaderTest, ModelFeatures) {
  EndToEndMicCloserParams params;
  // Seven entries produce seven values: the acoustics copy two, five others add one each, and the
  // remaining one matches no known feature and adds none.
  for (int f : {1, 2, 3, 4, 5, 6, 0}) {
    params.mutable_feature_builder_params()->add_features(
        static_cast<DecoderEndpointerModelFeatureBuilderParams::Feature>(f));
  }
  auto input = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{});
  EndToEndMicCloserReader reader(input, false, 0);
  const Res init = reader.Init(nullptr, params);
  // The failure is expected; the parameters and the input queue that the rest of the test needs
  // are set all the same.
  EXPECT_TRUE(init.Is(STREAM_BROKEN));
  EXPECT_STREQ(init.Message(), "EndToEndMicCloserReader is not portable.");
  std::vector<ObjectPtr> posteriors;
  // Each ProcessFrame call consumes one posterior frame, so the four rows need four.
  for (int i = 0; i < 4; ++i) posteriors.push_back(testing_util::MakeFrame(i, "", {0.5f}));
  reader.AttachModelOutputForTesting(std::make_shared<ScriptedStream>(posteriors));

  // One count alone gives rate 0; after that the rates are 1 / 0.1 = 10, 3 / 0.2 = 15 and 6 / 0.3
  // = 20. Both windows are longer than the 300 ms of history, so they agree. The cost reads 6
  // wherever the event does not set it.
  struct Row {
    int64_t end_ms;
    std::string event;
    std::vector<float> expected;
  } rows[] = {
      {0, "num_phones: 0", {7.0f, 8.0f, 6.0f, 0.0f, -1.0f, 0.0f, 0.0f}},
      {100, "num_phones: 1 sentence_end_cost: 2.5 last_phone_to_end_ms: 250 contains_speech: true",
       {7.0f, 8.0f, 2.5f, 0.25f, 1.0f, 10.0f, 10.0f}},
      {200, "num_phones: 3", {7.0f, 8.0f, 6.0f, 0.0f, -1.0f, 15.0f, 15.0f}},
      {300, "num_phones: 6", {7.0f, 8.0f, 6.0f, 0.0f, -1.0f, 20.0f, 20.0f}},
  };
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.end_ms);
    DecoderEvent event;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(r.event, &event));
    event.set_end_time_usec(r.end_ms * 1000);
    auto frame = std::make_shared<Frame>();
    // Time and index differ in each row, so a swap between them would be noticed.
    frame->timestamp = 42 + index;
    frame->index = index++;
    frame->channels[0] = {7.0f, 8.0f};
    ASSERT_TRUE(reader.ProcessFrame(frame, event).ok());
    ObjectPtr queued;
    // Takes this row's features out again, so that the next row does not read them instead of its
    // own.
    ASSERT_TRUE(reader.model_input()->Read(&queued).ok());
    auto* features = dynamic_cast<const Frame*>(queued.get());
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features->timestamp, frame->timestamp);
    EXPECT_EQ(features->index, frame->index);
    // Has to stop on a mismatch, because the loop below indexes the features by the expected size.
    ASSERT_EQ(features->channels[0].size(), r.expected.size());
    for (size_t i = 0; i < r.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(features->channels[0][i], r.expected[i]) << i;
    }
  }
}

TEST(EndToEndMicCloserReaderTest, PhoneRate) {
  // The first row covers the whole 300 ms: 6 / 0.3 = 20. The last three rows each hit one guard
  // that returns 0: no period, a single count and no window.
  struct Row {
    std::vector<int32_t> phones;
    int32_t period_ms;
    int32_t window_ms;
    float expected;
  } rows[] = {
      {{0, 1, 3, 6}, 100, 1000, 20.0f},
      // Over the trailing 200 ms only: (6 - 1) / 0.2.
      {{0, 1, 3, 6}, 100, 200, 25.0f},
      // A window of no whole number of periods is widened to whole periods.
      {{0, 1, 3, 6}, 100, 150, 25.0f},
      {{0, 1, 3, 6}, 0, 1000, 0.0f},
      {{6}, 100, 1000, 0.0f},
      {{0, 6}, 100, 0, 0.0f},
  };
  for (const Row& r : rows) {
    PhoneRateHistory history;
    history.num_phones = r.phones;
    history.event_period_ms = r.period_ms;
    EXPECT_FLOAT_EQ(PhoneRate(history, r.window_ms), r.expected) << r.window_ms;
  }
}

TEST(EndToEndMicCloserReaderTest, Verdicts) {
  struct Case {
    std::string name;
    std::string params;
    std::vector<float> posteriors;
    std::vector<bool> expected;
  };
  // A value equal to the threshold closes in neither direction, as the 0.5 rows show. The products
  // are 0.8, 0.24 and 0.216 in the closing-below case, and 0.8 and 0.2 in the closing-above case.
  const std::vector<Case> cases = {
      {"above the threshold", "posterior_threshold: 0.5", {0.4f, 0.6f, 0.5f}, {false, true, false}},
      {"below the threshold", "posterior_threshold: 0.5 close_if_posterior_smaller_than_threshold: true",
       {0.6f, 0.4f, 0.5f}, {false, true, false}},
      {"product falls below", "posterior_threshold: 0.3 use_product_of_posteriors: true"
       " close_if_posterior_smaller_than_threshold: true", {0.8f, 0.3f, 0.9f}, {false, true, true}},
      {"product above", "posterior_threshold: 0.3 use_product_of_posteriors: true",
       {0.8f, 0.25f}, {true, false}},
      // The average starts at 0 here: 0.5, 0.75, 0.375.
      {"moving average", "posterior_threshold: 0.6 use_ewma: true ewma_alpha: 0.5",
       {1.0f, 1.0f, 0.0f}, {false, true, false}},
      // Starts at 1 when closing below: 0.5, 0.25.
      {"moving average below", "posterior_threshold: 0.3 use_ewma: true ewma_alpha: 0.5"
       " close_if_posterior_smaller_than_threshold: true", {0.0f, 0.0f}, {false, true}},
      {"second posterior", "posterior_index: 1 posterior_threshold: 0.5", {0.9f}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndToEndMicCloserParams params;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.params, &params));
    EndToEndMicCloserReader reader(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{}),
                                   false, 0);
    EXPECT_TRUE(reader.Init(nullptr, params).Is(STREAM_BROKEN));
    std::vector<ObjectPtr> outputs;
    // The second value complements the first, so picking posterior 1 matters: for 0.9 it is about
    // 0.1, which stays under the threshold of 0.5.
    for (float p : c.posteriors) outputs.push_back(testing_util::MakeFrame(0, "", {p, 1 - p}));
    reader.AttachModelOutputForTesting(std::make_shared<ScriptedStream>(outputs));
    std::vector<bool> verdicts;
    for (size_t i = 0; i < c.posteriors.size(); ++i) {
      // Frame and event carry nothing of interest; the attached output alone decides the
      // posteriors.
      ASSERT_TRUE(reader.ProcessFrame(std::make_shared<Frame>(), EventAt(0)).ok());
      // Read after every frame, because the score carries over from one frame to the next and the
      // verdict can change either way.
      verdicts.push_back(reader.ShouldCloseMic());
    }
    EXPECT_EQ(verdicts, c.expected);
  }
}

TEST(EndToEndMicCloserReaderTest, ModelOutputErrors) {
  // The three ways the model output can fail: an object that is no frame, a frame too short for
  // index 1, and a failing read, whose status is passed on unchanged.
  struct Row {
    std::vector<ObjectPtr> outputs;
    int32_t code;
    std::string message;
  } rows[] = {
      {{std::make_shared<String>("x")}, GENERIC_STREAM_FAILURE, "Non-frame object read."},
      {{testing_util::MakeFrame(0, "", {0.5f})}, GENERIC_STREAM_FAILURE,
       "Posteriors does not have enough elements: 1 <= 1"},
      {{}, END_OF_STREAM, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    EndToEndMicCloserParams params;
    // Needs at least two posteriors, which makes the one-value frame too short.
    params.set_posterior_index(1);
    EndToEndMicCloserReader reader(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{}),
                                   false, 0);
    EXPECT_TRUE(reader.Init(nullptr, params).Is(STREAM_BROKEN));
    reader.AttachModelOutputForTesting(std::make_shared<ScriptedStream>(r.outputs));
    const Res res = reader.ProcessFrame(std::make_shared<Frame>(), EventAt(0));
    EXPECT_EQ(res.code(), r.code);
    EXPECT_EQ(res.Message(), r.message);
  }
}

}  // namespace
}  // namespace vesko
