/*
 * Runs scripted decision frames through an EndpointerEventStream and compares the results as short
 * strings. Decision builds the input and Describe turns each output object into text, with times
 * in microseconds. The fixture owns one logger, offered to the stream through the resource
 * manager, and Run creates a new stream for each call. Events logged by several runs in one test
 * therefore add up in Logged, while stream state does not carry over.
 */
#include "speech/vesko3/frontend/endpointer_event_stream.h"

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
#include "speech/vesko3/frontend/endpointer_stream.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

// A decision frame at ms milliseconds, decided at detected_ms.
ObjectPtr Decision(float value, int64_t ms, int64_t detected_ms = -1) {
  auto frame = std::make_shared<EndpointerFrame>();
  frame->SetDimension(1);
  frame->channels[0][0] = value;
  // Frames are taken to be 10 ms apart, so 20 ms gives index 2, which shows up as "frame2" in the
  // expected lists.
  frame->index = static_cast<int32_t>(ms / 10);
  frame->timestamp = ms * 1000000;
  // A negative detected_ms means that the decision was made at the frame's own time. Both times
  // are stored in nanoseconds.
  frame->detected_time = (detected_ms < 0 ? ms : detected_ms) * 1000000;
  return frame;
}

std::string Describe(const ObjectPtr& object) {
  if (auto* event =
          dynamic_cast<const MessageObject<EndpointerEvent>*>(object.get())) {
    const EndpointerEvent& e = event->message();
    std::string text = absl::StrCat(
        EndpointerEvent::EventType_Name(e.event_type()), "@", e.time_usec());
    // The part after the slash appears only when the field is set, so an END_OF_AUDIO event, which
    // gets no detection time, reads "END_OF_AUDIO@40000".
    if (e.has_detected_time_usec()) {
      absl::StrAppend(&text, "/", e.detected_time_usec());
    }
    return text;
  }
  if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
    return absl::StrCat("frame", frame->index);
  }
  // Signals end up here as well, so one that the stream wrongly passed on would show as an extra
  // "?" in the output.
  return "?";
}

class EndpointerEventStreamTest : public testing::Test {
 protected:
  EndpointerEventStreamTest() : logger_(std::make_shared<Logger>(-1)) {
    // The stored value is a shared pointer to a shared pointer, to match Init, which asks for a
    // resource of type std::shared_ptr<Logger>.
    manager_.StoreResource(
        "logger",
        std::any(std::make_shared<const std::shared_ptr<Logger>>(logger_)));
  }

  // Runs the stream over input; *end receives the failure that stopped it.
  std::vector<std::string> Run(std::vector<ObjectPtr> input,
                               const Params& params = Params(),
                               Res* end = nullptr) {
    auto stream = std::make_shared<EndpointerEventStream>();
    stream->set_name("events");
    stream->SetResourceManager(&manager_);
    Res init = stream->Init(params);
    EXPECT_TRUE(init.ok()) << init.ToString();
    EXPECT_TRUE(
        stream->Connect(std::make_shared<ScriptedStream>(std::move(input))).ok());
    std::vector<std::string> out;
    // The stream reports the end of the script as an error too, so the loop always ends through
    // this branch. A test that expects a particular failure has to look at *end.
    while (true) {
      ObjectPtr object;
      Res res = stream->Read(&object);
      if (res.IsError()) {
        if (end != nullptr) *end = res;
        break;
      }
      out.push_back(Describe(object));
    }
    return out;
  }

  // Wraps each logged event in a MessageObject again, so that Describe can print it and the log
  // can be compared directly with the output of Run.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const Loggable& item : logger_->Snapshot()) {
      EXPECT_TRUE(item.HasExtension(EndpointerEvent::log_id));
      EXPECT_FALSE(item.HasExtension(LoggableTag::log_id));
      out.push_back(Describe(std::make_shared<MessageObject<EndpointerEvent>>(
          item.GetExtension(EndpointerEvent::log_id))));
    }
    return out;
  }

  std::shared_ptr<Logger> logger_;
  ResourceManager manager_;
};

TEST_F(EndpointerEventStreamTest, SpeechStartAndEndWithDetectionTimes) {
  // No utterance start is needed for the first START_OF_SPEECH.
  std::vector<std::string> out =
      Run({Decision(0, 0), Decision(0, 10), Decision(1, 20, 230),
           Decision(1, 30, 230), Decision(0, 40, 260), End()});
  // The frame at 20 ms is the first speech frame, hence 20000 us, and its decision fell at 230 ms,
  // hence 230000. The second speech frame adds nothing. The audio end takes the time of the last
  // frame, 40 ms.
  EXPECT_THAT(out, ElementsAre("START_OF_SPEECH@20000/230000",
                               "END_OF_SPEECH@40000/260000",
                               "END_OF_AUDIO@40000"));
  // Without passed-through frames the output holds events only, and each of them must have reached
  // the logger in the same order.
  EXPECT_EQ(Logged(), out);
}

TEST_F(EndpointerEventStreamTest, UtteranceBoundaries) {
  // An end during speech gives END_OF_AUDIO only; a second end repeats it
  // with the same time; after it no speech event until an utterance start.
  EXPECT_THAT(Run({Start(), Decision(1, 0), Decision(1, 10), End(), End(),
                   Decision(1, 20), Decision(0, 30), Start(), Decision(0, 0),
                   Decision(1, 10)}),
              ElementsAre("START_OF_SPEECH@0/0", "END_OF_AUDIO@10000",
                          "END_OF_AUDIO@10000", "START_OF_SPEECH@10000/10000"));
  // A value that is not exactly 1.0 counts as non-speech.
  EXPECT_THAT(Run({Decision(1, 0), Decision(0.5f, 10), Decision(1, 20)}),
              ElementsAre("START_OF_SPEECH@0/0", "END_OF_SPEECH@10000/10000",
                          "START_OF_SPEECH@20000/20000"));
}

TEST_F(EndpointerEventStreamTest, PassThroughFramesPrecedeTheirEvents) {
  Params own;
  own.MutableExtension(EndpointerEventParams::id)->set_pass_through_frames(true);
  const std::vector<std::string> expected = {
      "frame0", "frame1", "START_OF_SPEECH@10000/10000", "frame2",
      "END_OF_SPEECH@20000/20000", "END_OF_AUDIO@20000"};
  std::vector<ObjectPtr> input = {Decision(0, 0), Decision(1, 10),
                                  Decision(0, 20), End()};
  // Run takes its input by value, so the same list of shared frames can serve all three runs.
  EXPECT_EQ(Run(input, own), expected);

  // The session's endpointer_event_params override the stream's own.
  Params session;
  session.MutableExtension(RecognizerSessionParams::id)
      ->mutable_endpointer_event_params()
      ->set_pass_through_frames(true);
  EXPECT_EQ(Run(input, session), expected);
  // Here the two sources disagree: the stream's own params say true and the session says false. A
  // field explicitly set to false still counts as set when messages are merged, so the frames
  // disappear and the events remain.
  Params off = own;
  off.MutableExtension(RecognizerSessionParams::id)
      ->mutable_endpointer_event_params()
      ->set_pass_through_frames(false);
  EXPECT_THAT(Run(input, off),
              ElementsAre("START_OF_SPEECH@10000/10000",
                          "END_OF_SPEECH@20000/20000", "END_OF_AUDIO@20000"));
}

TEST_F(EndpointerEventStreamTest, BadInputFailsWithoutChangingState) {
  Res end;
  auto plain = std::make_shared<Frame>();
  plain->SetDimension(1);
  plain->channels[0][0] = 1.0f;
  // The value and dimension are those of a valid speech decision; only the type is wrong, since a
  // plain Frame has no detection time to report.
  EXPECT_TRUE(Run({plain}, Params(), &end).empty());
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "Expected EndpointerFrame object");

  auto wide = std::make_shared<EndpointerFrame>();
  wide->SetDimension(2);
  wide->channels[0] = {1.0f, 1.0f};
  // Both values are 1.0, so the frame is refused for its size and not for what it holds.
  EXPECT_TRUE(Run({wide}, Params(), &end).empty());
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
  // The logger is shared by both runs, so this one check shows that neither bad frame caused an
  // event.
  EXPECT_TRUE(Logged().empty());
}

TEST_F(EndpointerEventStreamTest, InitNeedsTheSessionLogger) {
  EndpointerEventStream stream;
  stream.set_name("events");
  // No resource manager has been set at this point, so Init fails before it looks for a logger.
  EXPECT_EQ(stream.Init(Params()).code(), INITIALIZATION_ERROR);
  // A manager without a logger gets Init past the first check and into the second. The stream's
  // name leads the message, which is why it is set above.
  ResourceManager empty;
  stream.SetResourceManager(&empty);
  Res res = stream.Init(Params());
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(), "events: No logger configured");
}

}  // namespace
}  // namespace vesko
