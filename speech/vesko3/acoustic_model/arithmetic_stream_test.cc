/*
 * Checks the arithmetic operations, their error codes and their messages. The first test runs a
 * table of cases, each through Init, Connect and a sequence of reads: start signal, data frame,
 * end signal. The other two call ComputeFrame and Apply directly, for a frame whose dimension
 * differs from the length of channel 0 and for an operation value that Apply does not handle.
 */
#include "speech/vesko3/acoustic_model/arithmetic_stream.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using speech::SUCCESS;

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::Pointwise;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ParamsWith;
using testing_util::ScriptedStream;
using testing_util::Start;

// One table row. A failure belongs to one of two stages: if init_code is not SUCCESS the case ends
// after Init, and read_code and expected are not looked at; otherwise read_code decides whether
// text or expected is compared.
struct Case {
  std::string params;         // ArithmeticStreamParams as text
  std::vector<float> values;  // channel 0 of the one data frame
  // The scalar stream's frame (absent: one input only).
  std::vector<std::vector<float>> scalar_frame;
  // The rows are initialised by position, so the order of these fields has to match the table
  // below.
  int init_code;  // SUCCESS, or the Init failure
  const char* text;  // the failure's text (Init or read), or nullptr
  int read_code;  // status of the read of the data frame
  // Compared only when both Init and the read of the data frame succeed.
  std::vector<float> expected;
};

TEST(ArithmeticStreamTest, OperationsAndFailures) {
  // Goes from float to double and back just as NaturalLog does, so the expected value starts from
  // the float nearest to 1e-10 and is rounded the same way.
  const float log_tiny = static_cast<float>(std::log(static_cast<double>(1e-10f)));
  const std::vector<Case> cases = {
      {"operation: PLUS scalar: 2", {1, -3}, {}, SUCCESS, nullptr, SUCCESS, {3, -1}},
      {"operation: MINUS scalar: 2", {1, -3}, {}, SUCCESS, nullptr, SUCCESS, {-1, -5}},
      {"operation: MULTIPLY scalar: -2", {1, 0.5}, {}, SUCCESS, nullptr, SUCCESS, {-2, -1}},
      {"operation: DIVIDE scalar: 4", {2}, {}, SUCCESS, nullptr, SUCCESS, {0.5}},
      {"operation: SIN scalar: 2", {0.25, 0}, {}, SUCCESS, nullptr, SUCCESS,
       {static_cast<float>(std::sin(0.5)), 0}},
      {"operation: COS scalar: 2", {0.25}, {}, SUCCESS, nullptr, SUCCESS,
       {static_cast<float>(std::cos(0.5))}},
      {"operation: MIN scalar: 0", {-1, 2}, {}, SUCCESS, nullptr, SUCCESS, {-1, 0}},
      {"operation: MAX scalar: 0", {-1, 2}, {}, SUCCESS, nullptr, SUCCESS, {0, 2}},
      {"operation: POW scalar: 2", {3, -0.5}, {}, SUCCESS, nullptr, SUCCESS, {9, 0.25}},
      {"operation: STABILIZED_LOG scalar: 1", {0, std::exp(1.0f) - 1}, {}, SUCCESS,
       nullptr, SUCCESS, {0, 1}},
      {"operation: STABILIZED_LOG scalar: 0", {1}, {}, SUCCESS, nullptr, SUCCESS, {0}},
      {"operation: STABILIZED_LOG scalar: 1", {-1}, {}, SUCCESS,
       "Log of a number <= 0.0f not supported.", UNEXPECTED_INPUT, {}},
      {"operation: CLIPPED_LOG scalar: 1e-10", {0, 1}, {}, SUCCESS, nullptr, SUCCESS,
       {log_tiny, 0}},
      {"operation: CLIPPED_LOG scalar: 0", {0}, {}, SUCCESS,
       "Log of a number <= 0.0f not supported.", UNEXPECTED_INPUT, {}},
      {"operation: ABS", {-1.5, 2}, {}, SUCCESS, nullptr, SUCCESS, {1.5, 2}},
      {"operation: ABS use_fixed_scalar: false", {-3}, {}, SUCCESS, nullptr, SUCCESS, {3}},
      {"operation: PLUS scalar: 2", {}, {}, SUCCESS, nullptr, SUCCESS, {}},
      // The scalar from a second stream.
      {"operation: MULTIPLY use_fixed_scalar: false", {1, 2, 3}, {{10}}, SUCCESS,
       nullptr, SUCCESS, {10, 20, 30}},
      {"operation: MINUS use_fixed_scalar: false", {1}, {{3}}, SUCCESS, nullptr,
       SUCCESS, {-2}},
      {"operation: MULTIPLY use_fixed_scalar: false", {1}, {{10, 2}}, SUCCESS,
       "Expecting a scalar from the second stream.", INITIALIZATION_ERROR, {}},
      {"operation: MULTIPLY use_fixed_scalar: false", {1}, {}, SUCCESS,
       "Expecting two connected streams.", INITIALIZATION_ERROR, {}},
      {"operation: PLUS scalar: 1", {1}, {{1}}, SUCCESS,
       "Expecting only one input stream.", INITIALIZATION_ERROR, {}},
      {"operation: DIVIDE use_fixed_scalar: false", {1}, {{0}}, SUCCESS,
       "Cannot divide by zero.", INVALID_PARAMETER, {}},
      {"operation: STABILIZED_LOG use_fixed_scalar: false", {1}, {{-1}}, SUCCESS,
       "scalar for STABILIZED_LOG should be greater than or equal to zero.",
       INVALID_PARAMETER, {}},
      // Init failures.
      {"", {}, {}, INITIALIZATION_ERROR, "No operation type specified", SUCCESS, {}},
      {"operation: ABS scalar: 1", {}, {}, INITIALIZATION_ERROR,
       "For the ABS operation, the scalar field of the ArithmeticStreamParams should "
       "not be set.",
       SUCCESS, {}},
      {"operation: PLUS", {}, {}, INITIALIZATION_ERROR, "No scalar specified in proto",
       SUCCESS, {}},
      {"operation: PLUS scalar: 1 use_fixed_scalar: false", {}, {}, INITIALIZATION_ERROR,
       "Scalar should not be specified in proto. Instead, it should be provided by a "
       "stream",
       SUCCESS, {}},
      {"operation: DIVIDE scalar: 0", {}, {}, INVALID_PARAMETER, "Cannot divide by zero.",
       SUCCESS, {}},
      {"operation: STABILIZED_LOG scalar: -0.5", {}, {}, INVALID_PARAMETER,
       "scalar for STABILIZED_LOG should be greater than or equal to zero.", SUCCESS, {}},
  };
  for (const Case& c : cases) {
    // Names the row in failure output, since all the cases share the assertions below.
    SCOPED_TRACE(c.params + " on " + ::testing::PrintToString(c.values));
    // Each case has its own stream, so parameters and connections do not carry over to the next
    // one.
    ArithmeticStream stream;
    stream.set_name("arithmetic");
    Res init = stream.Init(ParamsWith<ArithmeticStreamParams>(c.params));
    EXPECT_EQ(init.code(), c.init_code);
    if (c.init_code != SUCCESS) {
      // A failed Init ends the case before anything is connected or read.
      EXPECT_STREQ(init.Message(), c.text);
      continue;
    }
    // The data stream has to be connected first: ComputeFrame takes its values from frames[0] and
    // the scalar from frames[1].
    ASSERT_TRUE(stream
                    .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                        Start(), MakeFrame(3, "a", c.values), End()}))
                    .ok());
    // Runs zero times for one-input cases. A row that has both a fixed scalar and a scalar frame
    // gets two inputs on purpose, to provoke the error about expecting only one. Both streams use
    // frame number 3, so their frames are in step.
    for (const auto& scalar : c.scalar_frame) {
      ASSERT_TRUE(stream
                      .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                          Start(), MakeFrame(3, "b", scalar), End()}))
                      .ok());
    }
    ObjectPtr object;
    // The start signal is read without error even in cases with a wrong number of inputs, because
    // the count is checked in ComputeFrame, on the data frame.
    ASSERT_TRUE(stream.Read(&object).ok());
    EXPECT_EQ(testing_util::Describe(object), "S");
    Res read = stream.Read(&object);
    EXPECT_EQ(read.code(), c.read_code);
    if (c.read_code != SUCCESS) {
      // The message set in ComputeFrame or below it is expected to come out of Read unchanged.
      EXPECT_STREQ(read.Message(), c.text);
      continue;
    }
    // A cast to a reference throws if the object is not a Frame, so a wrong object type fails the
    // test here.
    const auto& frame = dynamic_cast<const Frame&>(*object);
    // Index and timestamp are those of the data frame, which ComputeFrame copies to its output.
    EXPECT_EQ(frame.index, 3);
    EXPECT_EQ(frame.timestamp, 3000);
    EXPECT_EQ(frame.channels.size(), 1u);
    // Pointwise also requires equal lengths, so an empty expected list checks that an empty frame
    // stays empty. FloatEq allows a few units in the last place, which the SIN, COS and log cases
    // may need.
    EXPECT_THAT(frame.channels[0], Pointwise(FloatEq(), c.expected));
    // The end signal has to follow the data frame directly, with no further frame between them.
    ASSERT_TRUE(stream.Read(&object).ok());
    EXPECT_EQ(testing_util::Describe(object), "E");
  }
}

TEST(ArithmeticStreamTest, OutputHasTheFirstFramesDimensionAndOneChannel) {
  // Two integer values set the dimension; channel 0 is longer, and its
  // values beyond the dimension are not written. Channel 1 is dropped.
  auto input = std::make_shared<TaggedObject<Frame>>("");
  // Set by hand to get a dimension of 2 beside a channel 0 of four values; ComputeFrame takes the
  // smaller count.
  input->int_frame_ = {7, 9};
  input->num_channels = 2;
  input->channels = {{1, 2, 3, 4}, {5}};
  input->channel_scalars = {0, 0};
  FrameVector joined;
  // One joined input, as ComputeFrame requires for a fixed scalar.
  joined.values = {input};
  ArithmeticStream stream;
  ASSERT_TRUE(stream.Init(ParamsWith<ArithmeticStreamParams>("operation: PLUS scalar: 1")).ok());
  Frame output;
  ASSERT_TRUE(stream.ComputeFrame(joined, &output).ok());
  EXPECT_EQ(output.Dimension(), 2);
  // Values 1 and 2 plus the scalar 1; the nested matcher also fails if a second channel is
  // present.
  EXPECT_THAT(output.channels, ElementsAre(ElementsAre(2, 3)));
}

TEST(ArithmeticStreamTest, UnsupportedOperation) {
  float out = 0;
  // The cast makes a value that matches no case in Apply, so control passes the switch and reaches
  // the final return.
  Res res = ArithmeticStreamUtil::Apply(
      static_cast<ArithmeticStreamParams::Operation>(12), &out, 1, 1);
  EXPECT_EQ(res.code(), INVALID_PARAMETER);
  EXPECT_STREQ(res.Message(), "Unsupported operation type.");
}

}  // namespace
}  // namespace vesko
