/*
 * Runs LogicStream, ThresholdStream and TransitionShiftStream over scripted inputs and compares
 * what they deliver with short lists of strings. Values and Ones turn plain numbers into frames, a
 * ScriptedStream plays them, and Drain reads the stream under test until the first failure and
 * renders each object as text. Streams are initialised before they are connected and drained. A
 * normal end is also a failing code, END_OF_STREAM, so tests that care how the reading ended hand
 * Drain a Res. The shift tests check object identity as well, which tells forwarded frames from
 * newly made ones.
 */
#include "speech/vesko3/frontend/logic_streams.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "google/protobuf/text_format.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::ScriptedStream;
using testing_util::Start;

// Spacing of the frames, 10 ms in nanoseconds. The 64-bit type also widens the index products
// below: 300 * 10000000 would no longer fit in 32 bits.
constexpr int64_t kFrameNs = 10000000;

// Each inner vector becomes channel 0 of one frame, so an inner vector of two values yields a
// frame of the wrong dimension for the error cases. Index and timestamp follow the position: the
// third frame has index 2 and time 20000000.
std::vector<ObjectPtr> Values(const std::vector<std::vector<float>>& values) {
  std::vector<ObjectPtr> out;
  for (size_t i = 0; i < values.size(); ++i) {
    auto frame = std::make_shared<Frame>();
    frame->index = static_cast<int>(i);
    frame->timestamp = frame->index * kFrameNs;
    frame->channels[0] = values[i];
    out.push_back(frame);
  }
  return out;
}

std::vector<ObjectPtr> Ones(const std::vector<float>& values) {
  std::vector<std::vector<float>> v;
  for (float x : values) v.push_back({x});
  return Values(v);
}

// Values of the output frames, "*" appended to those that are the input
// frames themselves; signals by name. *end gets the failure.
std::vector<std::string> Drain(InputStream* stream, const std::vector<ObjectPtr>& inputs,
                             Res* end = nullptr) {
  std::vector<std::string> out;
  // Only a failing Read ends the loop, and a script that runs out counts as one. What was read
  // before the failure is still returned.
  while (true) {
    ObjectPtr object;
    Res res = stream->Read(&object);
    if (res.IsError()) {
      if (end != nullptr) *end = res;
      return out;
    }
    const auto* frame = dynamic_cast<const Frame*>(object.get());
    if (frame == nullptr) {
      out.push_back(testing_util::Describe(object));
      continue;
    }
    // Index and time must agree on frames the stream made itself too, not just on forwarded ones.
    EXPECT_EQ(frame->timestamp, frame->index * kFrameNs);
    bool same = false;
    // Compares pointers, not contents: a new frame with the same value as an input gets no star.
    // With an empty inputs list nothing is starred.
    for (const ObjectPtr& input : inputs) same = same || input == object;
    out.push_back(absl::StrCat(frame->channels[0][0], same ? "*" : ""));
  }
}

Params Logic(LogicStreamParams::LogicOperation op) {
  Params params;
  params.MutableExtension(LogicStreamParams::id)->set_logic_operation(op);
  return params;
}

TEST(LogicStreamTest, Operations) {
  struct Case {
    const char* name;
    LogicStreamParams::LogicOperation op;
    std::vector<std::vector<float>> inputs;  // per input, per frame
    std::vector<std::string> out;
    int end;
  };
  // The two inputs of four frames line up as (1,0), (1,1), (0,1), (0,0), so AND and OR meet each
  // combination once. The last two rows fail while reading: NOT over two inputs before any output,
  // 0.5 on the second frame after the first gave 1.
  const Case cases[] = {
      {"AND", LogicStreamParams::AND, {{1, 1, 0, 0}, {0, 1, 1, 0}}, {"0", "1", "0", "0"}, END_OF_STREAM},
      {"OR", LogicStreamParams::OR, {{1, 1, 0, 0}, {0, 1, 1, 0}}, {"1", "1", "1", "0"}, END_OF_STREAM},
      {"AND of three", LogicStreamParams::AND, {{1, 1}, {1, 1}, {1, 0}}, {"1", "0"}, END_OF_STREAM},
      {"NOT", LogicStreamParams::NOT, {{0, 1}}, {"1", "0"}, END_OF_STREAM},
      {"NOT with two inputs", LogicStreamParams::NOT, {{0}, {0}}, {}, INITIALIZATION_ERROR},
      {"value 0.5", LogicStreamParams::OR, {{1, 0.5f}}, {"1"}, GENERIC_STREAM_FAILURE},
  };
  for (const Case& c : cases) {
    LogicStream stream;
    stream.set_name("logic");
    // Succeeds even for the NOT row with two inputs, as nothing is connected yet; that error shows
    // only in Drain.
    ASSERT_TRUE(stream.Init(Logic(c.op)).ok()) << c.name;
    for (const auto& input : c.inputs) {
      ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Ones(input))).ok());
    }
    Res end;
    EXPECT_EQ(Drain(&stream, {}, &end), c.out) << c.name;
    EXPECT_EQ(end.code(), c.end) << c.name << " " << end.ToString();
  }
}

TEST(LogicStreamTest, Errors) {
  LogicStream unset;
  unset.set_name("logic");
  Res res = unset.Init(Params());
  EXPECT_EQ(res.code(), INVALID_PARAMETER);
  EXPECT_STREQ(res.Message(), "LogicStream expects that logic_operation is set.");

  LogicStream stream;
  stream.set_name("logic");
  ASSERT_TRUE(stream.Init(Logic(LogicStreamParams::AND)).ok());
  // One frame holding two values, not two frames.
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Values({{1, 1}}))).ok());
  Res end;
  EXPECT_TRUE(Drain(&stream, {}, &end).empty());
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
}

// A value equal to the threshold counts as high: 0.5 gives 1 with the defaults and 2 gives 7 with
// the custom values, while 0.49 and 1.99 fall below.
TEST(ThresholdStreamTest, Thresholds) {
  Params custom;
  ThresholdStreamParams* p = custom.MutableExtension(ThresholdStreamParams::id);
  p->set_threshold(2);
  p->set_low_value(-1);
  p->set_high_value(7);
  const struct {
    const char* name;
    Params params;
    std::vector<float> in;
    std::vector<std::string> out;
  } cases[] = {
      {"defaults", Params(), {0.49f, 0.5f, 0.51f, -3}, {"0", "1", "1", "0"}},
      {"custom", custom, {1.99f, 2, 10}, {"-1", "7", "7"}},
  };
  for (const auto& c : cases) {
    ThresholdStream stream;
    stream.set_name("th");
    ASSERT_TRUE(stream.Init(c.params).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Ones(c.in))).ok());
    EXPECT_EQ(Drain(&stream, {}), c.out) << c.name;
  }

  ThresholdStream stream;
  ASSERT_TRUE(stream.Init(Params()).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Values({{1, 2}}))).ok());
  Res end;
  Drain(&stream, {}, &end);
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
}

// Leaving the extension out means defaults, but writing it with the threshold alone is refused,
// because the text parser fails when required fields are missing.
TEST(ThresholdStreamTest, FieldsAreRequiredInDefinitions) {
  Params params;
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.ThresholdStreamParams.id] { threshold: 0.2 }", &params));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[vesko.ThresholdStreamParams.id] { threshold: 0.2 low_value: 0 "
      "high_value: 1 }",
      &params));
}

// from_value and to_value stay unset, so the shift acts on changes from 0 to 1. The initial value
// stands for what came before the first frame.
Params Shift(int32_t frames, float initial = 0) {
  Params params;
  TransitionShiftStreamParams* p =
      params.MutableExtension(TransitionShiftStreamParams::id);
  p->set_shift_frames(frames);
  p->set_initial_value(initial);
  return params;
}

// With +2 the 1s at indexes 2 and 3 come out as new 0 frames and index 4 passes; the fall to 0 is
// not delayed, and the rise at index 6 is delayed afresh. Starting from 1, the leading 1s are no
// transition. With -2 the 0s at indexes 1 and 2 turn into 1 once index 3 arrives, while index 0 is
// too far back to change. That input ends in 1, so no frame is left held.
TEST(TransitionShiftStreamTest, Shifts) {
  struct Case {
    const char* name;
    Params params;
    std::vector<ObjectPtr> input;
    std::vector<std::string> out;
  };
  // "*" marks the input frames themselves; the others are new frames.
  const Case cases[] = {
      {"+2", Shift(2), Ones({0, 0, 1, 1, 1, 0, 1, 1, 1}),
       {"0*", "0*", "0", "0", "1*", "0*", "0", "0", "1*"}},
      {"+2 with initial value 1", Shift(2, 1), Ones({1, 1, 1, 0, 1}),
       {"1*", "1*", "1*", "0*", "0"}},
      {"-2", Shift(-2), Ones({0, 0, 0, 1, 1, 0, 0, 1}),
       {"0*", "1", "1", "1*", "1*", "1", "1", "1*"}},
      {"0 passes", Shift(0), Ones({0, 1, 0}), {"0*", "1*", "0*"}},
  };
  for (const Case& c : cases) {
    TransitionShiftStream stream;
    stream.set_name("shift");
    ASSERT_TRUE(stream.Init(c.params).ok());
    ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(c.input)).ok());
    EXPECT_EQ(Drain(&stream, c.input), c.out) << c.name;
  }
}

TEST(TransitionShiftStreamTest, SignalsAndHeldFrames) {
  std::vector<ObjectPtr> frames = Ones({0, 0, 1, 0, 0});
  // An utterance end hands out the held frames unchanged, then itself; the
  // next utterance restarts the shift.
  std::vector<ObjectPtr> input = {Start(), frames[0], frames[1], End(), Start(),
                                  frames[2], frames[3], frames[4],
                                  std::make_shared<FlushSignal>(true)};
  TransitionShiftStream stream;
  stream.set_name("shift");
  ASSERT_TRUE(stream.Init(Shift(-2)).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(input)).ok());
  Res end;
  // The 1 finds nothing held and passes as itself. The two 0s after it are still held when the
  // flush signal arrives, so neither they nor the signal appear here.
  EXPECT_THAT(Drain(&stream, input, &end),
              ElementsAre("S", "0*", "0*", "E", "S", "1*"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "Can't handle signal when buffer is not empty.");
}

TEST(TransitionShiftStreamTest, ValueOutsideTheTwoFails) {
  TransitionShiftStream stream;
  stream.set_name("shift");
  ASSERT_TRUE(stream.Init(Shift(2)).ok());
  ASSERT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(Ones({0.5f}))).ok());
  Res end;
  Drain(&stream, {}, &end);
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "shift expects that the frame value is either 0 or 1");

  // The message prints the configured pair, not a fixed 0 and 1, and an input of 1, valid by
  // default, is refused here.
  Params odd = Shift(1);
  odd.MutableExtension(TransitionShiftStreamParams::id)->set_from_value(0.1f);
  odd.MutableExtension(TransitionShiftStreamParams::id)->set_to_value(0.5f);
  TransitionShiftStream other;
  other.set_name("s2");
  ASSERT_TRUE(other.Init(odd).ok());
  ASSERT_TRUE(other.Connect(std::make_shared<ScriptedStream>(Ones({1}))).ok());
  Drain(&other, {}, &end);
  EXPECT_STREQ(end.Message(), "s2 expects that the frame value is either 0.1 or 0.5");
}

}  // namespace
}  // namespace vesko
