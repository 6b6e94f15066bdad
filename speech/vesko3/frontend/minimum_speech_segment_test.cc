/*
 * Runs two streams over scripted input and compares what comes out: the one that lengthens the
 * first speech segment of an utterance, and the filter that keeps voice activity events. Decisions
 * and Concat build the input, RunMinimum drains a fresh stream into one string per output object,
 * and Times and Join write long expected lists in short form. An output list has one entry per
 * object, so a lost, added or reordered frame shows up as a mismatch.
 */
#include "speech/vesko3/frontend/minimum_speech_segment.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/vad_event_filter_stream.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

// RunMinimum checks timestamp == index * kFrameNs on each output frame, so input frames must keep
// this relation and the stream must leave both fields alone.
constexpr int64_t kFrameNs = 10000000;

// Decision frames first, first + 1, ... at 10 ms each.
std::vector<ObjectPtr> Decisions(int first, const std::vector<float>& values) {
  std::vector<ObjectPtr> out;
  for (size_t i = 0; i < values.size(); ++i) {
    auto frame = std::make_shared<Frame>();
    frame->index = first + static_cast<int>(i);
    // Time follows from the index, so a second utterance built with first = 0 starts again at time
    // 0 and does not continue the clock of the one before.
    frame->timestamp = frame->index * kFrameNs;
    frame->channels[0] = {values[i]};
    out.push_back(frame);
  }
  return out;
}

std::vector<ObjectPtr> Concat(std::vector<std::vector<ObjectPtr>> parts) {
  std::vector<ObjectPtr> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Params Minimum(int32_t ms) {
  Params params;
  params.MutableExtension(MinimumSpeechSegmentParams::id)
      ->set_initial_speech_segment_minimum_ms(ms);
  return params;
}

// The output values of the frames ("S"/"E" for signals).
std::vector<std::string> RunMinimum(const Params& params,
                                    std::vector<ObjectPtr> input,
                                    Res* end = nullptr) {
  MinimumSpeechSegmentStream stream;
  stream.set_name("min");
  EXPECT_TRUE(stream.Init(params).ok());
  // The script is moved into the source, which is why input is taken by value: the caller's list
  // stays usable.
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::move(input))).ok());
  std::vector<std::string> out;
  while (true) {
    ObjectPtr object;
    Res res = stream.Read(&object);
    // The loop has no other exit: the normal end of the stream arrives here as an error status
    // too, and end tells it apart from a real failure.
    if (res.IsError()) {
      if (end != nullptr) *end = res;
      return out;
    }
    if (const auto* frame = dynamic_cast<const Frame*>(object.get())) {
      EXPECT_EQ(frame->timestamp, frame->index * kFrameNs);
      // StrCat prints a whole float without a fraction, so 1.0f becomes "1" and 0.0f becomes "0".
      out.push_back(absl::StrCat(frame->channels[0][0]));
    } else {
      out.push_back(testing_util::Describe(object));
    }
  }
}

// n copies of value.
std::vector<std::string> Times(int n, const std::string& value) {
  return std::vector<std::string>(n, value);
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(MinimumSpeechSegmentTest, Cases) {
  std::vector<float> one_burst(40, 0.0f);
  one_burst[1] = 1.0f;
  std::vector<float> two_bursts(80, 0.0f);
  two_bursts[1] = 1.0f;
  two_bursts[50] = 1.0f;
  struct Case {
    const char* name;
    int32_t ms;
    std::vector<ObjectPtr> input;
    std::vector<std::string> out;
  };
  // With 100 ms and bursts at frames 1 and 50, the window runs from 10 ms up to but not including
  // 110 ms: frames 1-10 are 1, frames 11-49 (39 of them) are 0, frame 50 stays a single 1 and 29
  // zeros follow. In the last case frames 0 and 1 of the second utterance stay 0, so the segment
  // begun in the first one has not leaked into it.
  const Case cases[] = {
      // Frame 1 starts the segment at 10 ms: frames 1-30 (10-300 ms) are 1.
      {"300 ms", 300, Decisions(0, one_burst),
       Join({{"0"}, Times(30, "1"), Times(9, "0")})},
      {"default 0", 0, Decisions(0, one_burst),
       Join({{"0", "1"}, Times(38, "0")})},
      {"negative acts as 0", -300, Decisions(0, one_burst),
       Join({{"0", "1"}, Times(38, "0")})},
      {"a second segment is not extended", 100, Decisions(0, two_bursts),
       Join({{"0"}, Times(10, "1"), Times(39, "0"), {"1"}, Times(29, "0")})},
      {"an utterance start rearms", 100,
       Concat({{Start()}, Decisions(0, {0, 1, 0}), {End(), Start()},
               Decisions(0, {0, 0, 1, 0, 0})}),
       {"S", "0", "1", "1", "E", "S", "0", "0", "1", "1", "1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunMinimum(Minimum(c.ms), c.input), c.out) << c.name;
  }
}

TEST(MinimumSpeechSegmentTest, Errors) {
  MinimumSpeechSegmentStream stream;
  stream.set_name("min");
  EXPECT_EQ(stream.Init(Params()).code(), INITIALIZATION_ERROR);

  Res end;
  // 0.5 is neither of the two decision values. The frame before it still comes out, and the error
  // ends the run at the bad frame.
  EXPECT_THAT(RunMinimum(Minimum(100), Decisions(0, {0, 0.5f}), &end),
              ElementsAre("0"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
}

ObjectPtr Event(EndpointerEvent::EventType type) {
  EndpointerEvent event;
  event.set_event_type(type);
  return std::make_shared<MessageObject<EndpointerEvent>>(event);
}

TEST(VadEventFilterStreamTest, PassesVoiceActivityEventsOnly) {
  VadEventFilterStream filter;
  filter.set_name("vad");
  ASSERT_TRUE(filter
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      Event(EndpointerEvent::START_OF_SPEECH),
                      Decisions(0, {1})[0],
                      Event(EndpointerEvent::END_OF_UTTERANCE),
                      Event(EndpointerEvent::END_OF_AUDIO), End()}))
                  .ok());
  std::vector<int> types;
  ObjectPtr object;
  Res res;
  while ((res = filter.Read(&object)).ok()) {
    types.push_back(
        static_cast<const MessageObject<EndpointerEvent>&>(*object).message().event_type());
  }
  // Two of the five inputs survive: the decision frame, the END_OF_UTTERANCE event and the
  // utterance end signal are all swallowed.
  EXPECT_THAT(types, ElementsAre(EndpointerEvent::START_OF_SPEECH,
                                 EndpointerEvent::END_OF_AUDIO));
  EXPECT_EQ(res.code(), END_OF_STREAM);
  // The end of the stream is lasting: another read gives the same status again.
  EXPECT_EQ(filter.Read(&object).code(), END_OF_STREAM);
}

}  // namespace
}  // namespace vesko
