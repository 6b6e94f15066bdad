/*
 * Runs AudioLevelEventStream over scripted frames and signals and checks the events it emits, then
 * the error for frames without float values. FrameAt builds the inputs and EventOf unwraps the
 * outputs.
 */
#include "speech/vesko3/frontend/audio_level_event_stream.h"

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

// Fills channel 0 of a default Frame; an empty values list therefore gives a channel that exists
// but holds nothing.
ObjectPtr FrameAt(int64_t timestamp, std::vector<float> values) {
  auto frame = std::make_shared<Frame>();
  frame->timestamp = timestamp;
  frame->channels[0] = std::move(values);
  return frame;
}

// Returns null when the object is not a wrapped event, so a signal leaking into the output fails
// the null checks. The pointer is valid only while the object lives.
const AudioLevelEvent* EventOf(const ObjectPtr& object) {
  const auto* wrapped =
      dynamic_cast<const MessageObject<AudioLevelEvent>*>(object.get());
  return wrapped == nullptr ? nullptr : &wrapped->message();
}

// Two utterances with one frame each must give exactly two events and then the end of the stream.
TEST(AudioLevelEventStreamTest, OneEventPerFrameAndNoSignals) {
  AudioLevelEventStream stream;
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      Start(), FrameAt(999, {-42.5f, 0.1f, 0.9f}), End(),
                      Start(), FrameAt(2500000, {3.0f}), End()}))
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  const AudioLevelEvent* first = EventOf(out);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->has_level());
  EXPECT_EQ(first->level(), -42.5f);
  EXPECT_TRUE(first->has_time_usec());
  // 999 is just under one microsecond and is cut to 0, not rounded up to 1.
  EXPECT_EQ(first->time_usec(), 0);
  EXPECT_THAT(first->posteriors(), ElementsAre(-42.5f, 0.1f, 0.9f));

  ASSERT_TRUE(stream.Read(&out).ok());
  const AudioLevelEvent* second = EventOf(out);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->level(), 3.0f);
  EXPECT_EQ(second->time_usec(), 2500);
  EXPECT_THAT(second->posteriors(), ElementsAre(3.0f));
  EXPECT_TRUE(stream.Read(&out).Is(END_OF_STREAM));
}

TEST(AudioLevelEventStreamTest, FramesWithoutFloatValuesFail) {
  auto integer = std::make_shared<Frame>();
  integer->int_frame_ = {1, 2, 3};
  // Covers both ways to have no float values: integer samples only, and an empty channel 0.
  for (const ObjectPtr& frame : {ObjectPtr(integer), FrameAt(0, {})}) {
    AudioLevelEventStream stream;
    ASSERT_TRUE(stream
                    .Connect(std::make_shared<ScriptedStream>(
                        std::vector<ObjectPtr>{frame}))
                    .ok());
    ObjectPtr out;
    Res res = stream.Read(&out);
    EXPECT_TRUE(res.Is(UNEXPECTED_INPUT));
    EXPECT_STREQ(res.Message(),
                 "AudioLevelEventStream: input frame must contain at least one "
                 "value.");
    // A refused frame must leave the caller's pointer unset.
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace vesko
