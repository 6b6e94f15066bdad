// The phone recognizer's frame stacker: frame_zero_padding fills the window
// positions outside the utterance with zero-valued frames.
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/frame_stacker.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// A function pointer, so Stacker("...") turns parameter text straight into the Params that
// RunStacker takes.
constexpr auto Stacker = &testing_util::ParamsWith<FrameStackerParams>;

// Initialises and connects a fresh stacker, then reads it to its end. When end is given it
// receives the status that stopped the reading, which is how a test sees an error that comes after
// valid output.
std::vector<std::string> RunStacker(const Params& params, std::vector<ObjectPtr> input,
                                    Res* end = nullptr) {
  auto stacker = std::make_shared<FrameStacker>();
  stacker->set_name("stacker");
  EXPECT_TRUE(stacker->Init(params).ok());
  EXPECT_TRUE(stacker->Connect(std::make_shared<ScriptedStream>(input)).ok());
  return ReadAll(stacker.get(), end);
}

// One utterance of n one-value frames holding index + 1.
std::vector<ObjectPtr> Ramp(int n) {
  std::vector<ObjectPtr> input = {Start()};
  // Values start at 1, so a 0 in the stacked output can come only from padding.
  for (int t = 0; t < n; ++t) input.push_back(MakeFrame(t, "", {t + 1.0f}));
  input.push_back(End());
  return input;
}

TEST(PhoneFrameStackerTest, ZeroPaddingAtBothEdges) {
  // With left_context 2 and right_context 1, output t covers frames t-2 to t+1. Frame 0 has two
  // positions before the start, so it gives 0,0,1,2 with padding and 1,1,1,2 without, where the
  // edge frame is repeated. The last case sets no context and gets four positions on each side.
  struct Case {
    const char* params;
    int frames;
    std::vector<std::string> out;
  } cases[] = {
      {"left_context: 2 right_context: 1 input_size: 1 frame_zero_padding: true", 3,
       {"S", "0=0,0,1,2", "1=0,1,2,3", "2=1,2,3,0", "E"}},
      {"left_context: 2 right_context: 1 input_size: 1", 3,
       {"S", "0=1,1,1,2", "1=1,1,2,3", "2=1,2,3,3", "E"}},
      {"input_size: 1 frame_zero_padding: true", 1, {"S", "0=0,0,0,0,1,0,0,0,0", "E"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunStacker(Stacker(c.params), Ramp(c.frames)), c.out) << c.params;
  }
}

// The second object is a bare vector instead of a frame, so the start signal still comes out
// before the read fails.
TEST(PhoneFrameStackerTest, ZeroPaddingNeedsFrames) {
  Res end;
  std::vector<std::string> out =
      RunStacker(Stacker("reach: 1 input_size: 1 frame_zero_padding: true"),
                 {Start(), std::make_shared<Vector<float>>(std::vector<float>{1})}, &end);
  EXPECT_THAT(out, ElementsAre("S"));
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(),
               "Object is not a frame kind, PaddedWindowStream is misconnected or "
               "frame_zero_padding should not be set to true.");
}

}  // namespace
}  // namespace vesko
