/*
 * Drives a FrameGate with scripted data and gate streams and compares the objects that come out,
 * written as short strings. Data and Gates build the two inputs, and RunGate connects them in
 * order and drains the gate. In the expected strings "d2=1,2,3" is a data frame that passed, while
 * "1=0" is the zero frame put in its place. Error cases also check the status that ended the
 * reading.
 */
#include "speech/vesko3/frontend/frame_gate.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;

// Data frames d0, d1, ... with three values each.
std::vector<ObjectPtr> Data(int n) {
  // Carries the same signals as Gates, so with equal frame counts entry k of one stream lines up
  // with entry k of the other.
  std::vector<ObjectPtr> out = {Start()};
  for (int k = 0; k < n; ++k) out.push_back(MakeFrame(k, "d", {1, 2, 3}));
  out.push_back(End());
  return out;
}

// An empty inner vector gives a gate frame without values, which a closed gate refuses.
std::vector<ObjectPtr> Gates(std::vector<std::vector<float>> values) {
  std::vector<ObjectPtr> out = {Start()};
  for (size_t k = 0; k < values.size(); ++k) {
    out.push_back(MakeFrame(static_cast<int>(k), "g", values[k]));
  }
  out.push_back(End());
  return out;
}

std::vector<std::string> RunGate(std::vector<std::vector<ObjectPtr>> inputs,
                                 Res* end) {
  FrameGate gate;
  // The name also goes into that of the internal join, "gate_join".
  gate.set_name("gate");
  EXPECT_TRUE(gate.Init(Params()).ok());
  // The order matters: the first input becomes the data and the second the gate.
  for (auto& input : inputs) {
    EXPECT_TRUE(gate.Connect(std::make_shared<ScriptedStream>(input)).ok());
  }
  return testing_util::ReadAll(&gate, end);
}

TEST(FrameGateTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> gates;
    std::vector<std::string> out;
    int end;
    std::string message;
  };
  const Case cases[] = {
      // Zero frames carry the data frame's index (and time, checked below).
      {"opens at the first non-zero value",
       {{0}, {0}, {1}, {0}},
       {"S", "0=0", "1=0", "d2=1,2,3", "d3=1,2,3", "E"},
       END_OF_STREAM,
       ""},
      {"0.5 opens; later gate frames are not examined",
       {{0.5f}, {1, 2}, {}, {0}},
       {"S", "d0=1,2,3", "d1=1,2,3", "d2=1,2,3", "d3=1,2,3", "E"},
       END_OF_STREAM,
       ""},
      {"a two-value gate frame while closed",
       {{0}, {1, 1}, {1}, {1}},
       {"S", "0=0"},
       UNEXPECTED_INPUT,
       "Gate frame must be a singleton Frame"},
  };
  // Each case sends four data frames. In the last one, gate value 0 turns the first frame into
  // "0=0"; the next gate frame has two values while the gate is still closed, so the read fails
  // and no end signal comes out.
  for (const Case& c : cases) {
    Res end;
    EXPECT_EQ(RunGate({Data(4), Gates(c.gates)}, &end), c.out) << c.name;
    EXPECT_EQ(end.code(), c.end) << c.name;
    EXPECT_EQ(std::string(end.Message()), c.message) << c.name;
  }
}

TEST(FrameGateTest, ZeroFramesKeepIndexAndTime) {
  FrameGate gate;
  gate.set_name("gate");
  ASSERT_TRUE(gate.Connect(std::make_shared<ScriptedStream>(Data(1))).ok());
  ASSERT_TRUE(gate.Connect(std::make_shared<ScriptedStream>(Gates({{0}}))).ok());
  ObjectPtr object;
  ASSERT_TRUE(gate.Read(&object).ok());  // S
  // Reads one object at a time to get at the frame's own fields, which the strings of RunGate do
  // not give access to.
  ASSERT_TRUE(gate.Read(&object).ok());
  const auto* frame = dynamic_cast<const Frame*>(object.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->index, 0);
  EXPECT_EQ(frame->timestamp, 0);
  // The data frame had three values, so dimension 1 shows that it was replaced.
  EXPECT_EQ(frame->Dimension(), 1);
  EXPECT_FALSE(gate.gate_open());
}

TEST(FrameGateTest, InputErrors) {
  Res end;
  // Only one connected stream: every step fails.
  EXPECT_THAT(RunGate({Data(2)}, &end), ElementsAre("S"));
  // The start signal gets through; the first data step then has one entry where two are needed.
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "FrameGate requires 2 connected streams");

  // A data entry that is not a frame.
  std::vector<ObjectPtr> data = {Start(), std::make_shared<Vector<float>>(), End()};
  // The gate frame is valid, so the step gets past the gate check, which runs first, and fails on
  // the data entry.
  EXPECT_THAT(RunGate({data, Gates({{0}})}, &end), ElementsAre("S"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "First FrameGate stream must supply frames");
}

}  // namespace
}  // namespace vesko
