/*
 * Checks how FrameStacker settles its parameters and what its windows contain, from configuration
 * text to the frames that come out. Ramp supplies frames whose values equal their index, so an
 * output such as "5=1,4,7" directly names the input frames that were stacked. RunStacker
 * initializes, connects and drains a stream, while tests of Init work on a bare FrameStacker. The
 * fixture further down adds a ResourceManager for parameters shared through params_ref.
 */
#include "speech/vesko3/frontend/frame_stacker.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// Points to a template instance, so Stacker("reach: 5") yields Params that carry this text in the
// FrameStackerParams extension.
constexpr auto Stacker = &testing_util::ParamsWith<FrameStackerParams>;

// One utterance of n one-value frames whose value is their index (plus
// offset), optionally without the end signal.
std::vector<ObjectPtr> Ramp(int n, bool with_end = true, int size = 1) {
  std::vector<ObjectPtr> input = {Start()};
  for (int t = 0; t < n; ++t) {
    // Repeats t size times, so each output value tells which input frame it came from.
    input.push_back(MakeFrame(t, "", std::vector<float>(size, t)));
  }
  // Without the end signal, frames that still wait for their right context do not come out, which
  // makes the delay visible.
  if (with_end) input.push_back(End());
  return input;
}

std::vector<std::string> RunStacker(const Params& params, std::vector<ObjectPtr> input,
                             Res* end = nullptr) {
  auto stacker = std::make_shared<FrameStacker>();
  // The name prefixes the stream's error messages, which the tests compare.
  stacker->set_name("stacker");
  EXPECT_TRUE(stacker->Init(params).ok());
  EXPECT_TRUE(stacker->Connect(std::make_shared<ScriptedStream>(input)).ok());
  return ReadAll(stacker.get(), end);
}

TEST(FrameStackerTest, EffectiveContextsAndSizes) {
  struct Case {
    const char* params;
    int left, right, stacked, size;
  };
  // The size is stacked frames times input_size, which is 13 by default: 9 * 13 = 117. Contexts of
  // 3 with step 2 have a window of 7 and take 4 frames, so 52. A step of 20 is wider than the
  // window of 9 and still takes the oldest frame.
  const Case cases[] = {
      {"", 4, 4, 9, 117},
      {"reach: 5", 5, 5, 11, 143},
      {"left_context: 8", 8, 8, 17, 221},
      {"left_context: 8 right_context: 0", 8, 0, 9, 117},
      {"left_context: 3 right_context: 3 sample_every_n: 2", 3, 3, 4, 52},
      {"left_context: 4 right_context: 4 sample_every_n: 3", 4, 4, 3, 39},
      {"reach: 0 input_size: 40", 0, 0, 1, 40},
      {"sample_every_n: 20 input_size: 2", 4, 4, 1, 2},
  };
  for (const Case& c : cases) {
    FrameStacker stacker;
    ASSERT_TRUE(stacker.Init(Stacker(c.params)).ok()) << c.params;
    EXPECT_EQ(stacker.LeftContext(), c.left) << c.params;
    EXPECT_EQ(stacker.RightContext(), c.right) << c.params;
    EXPECT_EQ(stacker.num_stacked(), c.stacked) << c.params;
    EXPECT_EQ(stacker.output_size(), c.size) << c.params;
    // Init turns reach into the two contexts and clears it, so the effective parameters do not
    // hold both forms.
    EXPECT_FALSE(stacker.params().has_reach()) << c.params;
  }
}

TEST(FrameStackerTest, InitFailures) {
  struct Case {
    const char* params;
    const char* message;
  };
  // A left context of 65537 is copied to the right one, hence the same number twice in the
  // message. In the last case 65536 is just within the bound, but the window of 131073 frames
  // times 100000 values exceeds the int32 range.
  const Case cases[] = {
      {"reach: 2 left_context: 2",
       "Doesn't make sense to specify reach and left/right context"},
      {"reach: 2 right_context: 1",
       "Doesn't make sense to specify reach and left/right context"},
      {"sample_every_n: 0", "sample_every_n() must be >= 1"},
      {"params_ref: 'shared'", "ResourceManager required to load params_ref."},
      {"left_context: 65537",
       "stacker: left_context 65537 and right_context 65537 must be at most "
       "65536."},
      {"reach: 65536 input_size: 100000",
       "stacker: output frame of 13107300000 values is too large."},
  };
  for (const Case& c : cases) {
    FrameStacker stacker;
    stacker.set_name("stacker");
    // No resource manager is set, and the params_ref case relies on that.
    Res res = stacker.Init(Stacker(c.params));
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR) << c.params;
    EXPECT_STREQ(res.Message(), c.message) << c.params;
  }
}

TEST(FrameStackerTest, DefaultsStackNineFramesWithDelayFour) {
  // 13 values per frame, value t in frame t.
  std::vector<std::string> out = RunStacker(Params(), Ramp(5, false, 13));
  // The first window is complete once its 4 right-context frames are in.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "S");
  std::vector<float> expected;
  // The window of frame 0 runs from -4 to 4. The four positions before the start repeat frame 0,
  // which with the frame itself gives five zeros.
  for (int t : {0, 0, 0, 0, 0, 1, 2, 3, 4}) {
    for (int j = 0; j < 13; ++j) expected.push_back(t);
  }
  EXPECT_EQ(out[1], "0=" + absl::StrJoin(expected, ","));
}

TEST(FrameStackerTest, SampledWindowsAndEdges) {
  // (3, 3, 2): offsets -3, -1, +1, +3; the centre is left out.
  std::vector<std::string> out =
      RunStacker(Stacker("left_context: 3 right_context: 3 sample_every_n: 2 "
                  "input_size: 1"),
          Ramp(8));
  // At the end, frame 6 asks for 3, 5, 7 and 9; the last one does not exist and becomes frame 7.
  // At the start, frame 0 asks for -3 and -1 and gets frame 0 for both.
  EXPECT_THAT(out, ElementsAre("S", "0=0,0,1,3", "1=0,0,2,4", "2=0,1,3,5",
                               "3=0,2,4,6", "4=1,3,5,7", "5=2,4,6,7",
                               "6=3,5,7,7", "7=4,6,7,7", "E"));
  // (4, 4, 3): offsets -4, -1, +2.
  out = RunStacker(Stacker("left_context: 4 right_context: 4 sample_every_n: 3 "
                    "input_size: 1"),
            Ramp(10));
  // Ten frames and two signals. The start signal comes first, so frame t is at out[t + 1].
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[6], "5=1,4,7");
  // Frame 9 asks for 5, 8 and 11, and the last of these becomes 9.
  EXPECT_EQ(out[10], "9=5,8,9");
  // An asymmetric window: two frames back, none ahead, no delay.
  out = RunStacker(Stacker("left_context: 2 right_context: 0 input_size: 1"),
            Ramp(3, false));
  // With no right context, all three frames come out although no end signal follows.
  EXPECT_THAT(out, ElementsAre("S", "0=0,0,0", "1=0,0,1", "2=0,1,2"));
}

TEST(FrameStackerTest, OneFrameUtteranceComesOutAtTheEnd) {
  std::vector<std::string> out =
      RunStacker(Stacker("input_size: 2"),
          {Start(), MakeFrame(0, "", {1, 2}), End(), Start(),
           MakeFrame(0, "", {3, 4}), End()});
  // The single frame fills all nine positions of the default window, giving nine pairs. The second
  // utterance shows 3,4 throughout, so nothing of the first one remains in the window.
  EXPECT_THAT(out, ElementsAre("S", "0=1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2,1,2",
                               "E", "S",
                               "0=3,4,3,4,3,4,3,4,3,4,3,4,3,4,3,4,3,4", "E"));
}

TEST(FrameStackerTest, FramesOfAnotherSizeFailTheRead) {
  Res end;
  std::vector<std::string> out =
      RunStacker(Stacker("reach: 1 input_size: 2"),
          {Start(), MakeFrame(0, "", {1, 2, 3}), MakeFrame(1, "", {1, 2, 3})},
          &end);
  // With a reach of 1 the window of frame 0 is complete once frame 1 is in, and its first check
  // fails before any frame comes out.
  EXPECT_THAT(out, ElementsAre("S"));
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(end.Message(),
               "stacker: Frame of 3 values in the window, expected input_size 2.");

  // A right-sized first frame and a longer later one.
  out = RunStacker(Stacker("reach: 1 input_size: 2"),
            {Start(), MakeFrame(0, "", {1, 2}), MakeFrame(1, "", {1, 2, 3})},
            &end);
  // Frame 0 has the right size, but its window also contains the longer frame 1, and one odd frame
  // is enough to fail the step.
  EXPECT_THAT(out, ElementsAre("S"));
  EXPECT_EQ(end.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_THAT(end.Message(), HasSubstr("Frame of 3 values"));
}

// Gives each test a manager of its own, so a resource named "shared" in one test is not seen by
// another.
class FrameStackerParamsRefTest : public ::testing::Test {
 protected:
  // Builds the "shared" resource from the text of its FrameStackerParams.
  Res BuildShared(const std::string& params_text) {
    ResourceDef def;
    // The text is pasted in as it stands, so it must name the extension in brackets itself. Empty
    // text leaves params present but without the extension.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'shared' classname: 'FrameStackerParams' params { " +
            params_text + " }",
        &def));
    return ResourceManager::BuildResource(def, {}, &manager_);
  }

  // Sets the manager first, since Init needs it to resolve params_ref.
  Res Init(FrameStacker* stacker, const std::string& text) {
    stacker->SetResourceManager(&manager_);
    return stacker->Init(Stacker(text));
  }

  ResourceManager manager_;
};

TEST_F(FrameStackerParamsRefTest, MergesTheSharedParams) {
  ASSERT_TRUE(BuildShared("[vesko.FrameStackerParams.id] { left_context: 2 "
                          "input_size: 3 }")
                  .ok());
  const FrameStackerParams* shared = nullptr;
  ASSERT_TRUE(manager_.GetResource("shared", &shared).ok());
  EXPECT_EQ(shared->left_context(), 2u);

  FrameStacker stacker;
  ASSERT_TRUE(Init(&stacker, "params_ref: 'shared' input_size: 7 "
                             "sample_every_n: 5")
                  .ok());
  // The resource supplies left_context 2 and replaces input_size 7 by 3, while sample_every_n
  // stays 5. The right context follows the left one, so the window has 5 frames, one of them is
  // taken, and the output has 3 values.
  EXPECT_EQ(stacker.LeftContext(), 2);
  EXPECT_EQ(stacker.RightContext(), 2);
  EXPECT_EQ(stacker.num_stacked(), 1);
  EXPECT_EQ(stacker.output_size(), 3);

  // The resource's left_context meets the stream's reach.
  Res res = Init(&stacker, "params_ref: 'shared' reach: 3");
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "Doesn't make sense to specify reach and left/right context");

  // A name that is not there fails with the lookup's status.
  res = Init(&stacker, "params_ref: 'other'");
  // Just the failure is checked, since code and text belong to the resource manager.
  EXPECT_TRUE(res.IsError());
}

TEST_F(FrameStackerParamsRefTest, BuilderNeedsTheExtension) {
  speech::TestLogCapture log;
  // The error already appears while the resource is being built, with no stream involved.
  Res res = BuildShared("");
  EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(log.Text(),
              HasSubstr("Invalid paramter: does not contain proto specific "
                        "extension"));
}

TEST(FrameStackerTest, Registration) {
  for (const char* name : {"FrameStacker", "FrameStackerParamsResourceBuilder"}) {
    // The unique_ptr takes over the created object. The builder is looked up by its class name
    // here, not by the "FrameStackerParams" of resource definitions.
    std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create(name));
    EXPECT_NE(object, nullptr) << name;
  }
}

}  // namespace
}  // namespace vesko
