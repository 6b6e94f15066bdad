/*
 * Feeds scripted utterances through a Delta and compares what comes back with differences worked
 * out by hand. RunDelta wraps the frames in start and end signals, reads until a status stops it
 * and reduces each object to an Output, so a test can check labels for order and values for
 * arithmetic. The start signal takes position 0 of the result, which puts frame t at position t +
 * 1. The last test works on Delta objects directly, for settings that Init accepts or refuses.
 */
#include "speech/vesko3/frontend/delta.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;

struct Output {
  std::string label;  // "S", "E" or the frame index
  std::vector<float> values;
};

// Runs a Delta over one utterance of the given frames; *end gets the status
// that ended the reads.
std::vector<Output> RunDelta(const Params& params,
                             const std::vector<std::vector<float>>& frames,
                             Res* end = nullptr) {
  std::vector<ObjectPtr> input = {Start()};
  for (size_t t = 0; t < frames.size(); ++t) {
    input.push_back(MakeFrame(static_cast<int>(t), "", frames[t]));
  }
  input.push_back(End());
  auto delta = std::make_shared<Delta>();
  delta->set_name("delta");
  EXPECT_TRUE(delta->Init(params).ok());
  EXPECT_TRUE(delta->Connect(std::make_shared<ScriptedStream>(input)).ok());
  std::vector<Output> out;
  ObjectPtr object;
  Res res;
  // The regular end of the input also arrives as a status that is not ok, so the loop needs no
  // count; a caller tells a failure from it through *end.
  while ((res = delta->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      out.push_back({std::to_string(frame->index), frame->channels[0]});
    } else {
      out.push_back({testing_util::Describe(object), {}});
    }
  }
  if (end != nullptr) *end = res;
  return out;
}

std::vector<std::string> Labels(const std::vector<Output>& out) {
  std::vector<std::string> labels;
  for (const Output& o : out) labels.push_back(o.label);
  return labels;
}

Params Reach(uint32_t reach, int32_t size) {
  Params params;
  params.MutableExtension(DeltaParams::id)->set_reach(reach);
  params.MutableExtension(DeltaParams::id)->set_input_size(size);
  return params;
}

TEST(DeltaTest, ConstantAndRampWithDefaults) {
  const std::vector<Output> constant =
      RunDelta(Params(), std::vector<std::vector<float>>(6, std::vector<float>(13, 4.5f)));
  ASSERT_THAT(Labels(constant), ElementsAre("S", "0", "1", "2", "3", "4", "5", "E"));
  // Skips the two signals: their values are empty, and Each holds for an empty list without
  // checking anything.
  for (size_t i = 1; i + 1 < constant.size(); ++i) {
    EXPECT_THAT(constant[i].values, Each(0.0f));
  }

  // x[t] = a t in every value; value j also carries an offset.
  const float a = 0.75f;
  const int n = 8;
  std::vector<std::vector<float>> ramp(n, std::vector<float>(13));
  for (int t = 0; t < n; ++t) {
    for (int j = 0; j < 13; ++j) ramp[t][j] = a * t + j;
  }
  const std::vector<Output> out = RunDelta(Params(), ramp);
  ASSERT_EQ(out.size(), n + 2u);
  // Only frames with two real neighbours on both sides see the plain ramp. There the weighted sum
  // is 1 * 2a + 2 * 4a = 10a, and the normaliser 1/10 leaves a; the offset j cancels in each
  // difference.
  for (int t = 2; t < n - 2; ++t) {
    for (int j = 0; j < 13; ++j) {
      EXPECT_NEAR(out[t + 1].values[j], a, 1e-5) << t << " " << j;
    }
  }
  // Edge frames repeat the first and last frame.
  auto x = [&](int t) { return ramp[t][0]; };
  // At t = 0 both left neighbours are x(0), so the sum is (x(1) - x(0)) + 2 * (x(2) - x(0)). With
  // a = 0.75 that is 3.75 / 10 = 0.375.
  EXPECT_NEAR(out[1].values[0], (2 * x(2) + x(1) - 3 * x(0)) / 10, 1e-5);
  EXPECT_NEAR(out[2].values[0], (2 * x(3) + x(2) - x(0) - 2 * x(0)) / 10, 1e-5);
  EXPECT_NEAR(out[n].values[0],
              (3 * x(n - 1) - x(n - 2) - 2 * x(n - 3)) / 10, 1e-5);
}

TEST(DeltaTest, ShortUtterancesAndReachZero) {
  // One frame: a zero frame, emitted at the utterance end and before it.
  const std::vector<Output> single =
      RunDelta(Params(), {std::vector<float>(13, 2.0f)});
  ASSERT_THAT(Labels(single), ElementsAre("S", "0", "E"));
  EXPECT_THAT(single[1].values, Each(0.0f));

  // Reach 0: windows of one frame, zero outputs, no delay.
  Delta delta;
  ASSERT_TRUE(delta.Init(Reach(0, 3)).ok());
  EXPECT_EQ(delta.LeftContext(), 0);
  EXPECT_EQ(delta.RightContext(), 0);
  const std::vector<Output> zero =
      RunDelta(Reach(0, 3), {{1, 2, 3}, {7, 8, 9}});
  ASSERT_THAT(Labels(zero), ElementsAre("S", "0", "1", "E"));
  EXPECT_THAT(zero[1].values, ElementsAre(0, 0, 0));

  // Reach 1 on three frames: (x[t+1] - x[t-1]) / 2.
  const std::vector<Output> one = RunDelta(Reach(1, 1), {{1}, {3}, {9}});
  ASSERT_THAT(Labels(one), ElementsAre("S", "0", "1", "2", "E"));
  // Frame 0 serves as its own left neighbour: (3 - 1) / 2 = 1. The middle frame gives (9 - 1) / 2
  // = 4, and the last is its own right neighbour: (9 - 3) / 2 = 3.
  EXPECT_THAT(one[1].values, ElementsAre(1.0f));
  EXPECT_THAT(one[2].values, ElementsAre(4.0f));
  EXPECT_THAT(one[3].values, ElementsAre(3.0f));
}

TEST(DeltaTest, FrameSizeMismatch) {
  Res end;
  const std::vector<Output> out = RunDelta(
      Params(), std::vector<std::vector<float>>(5, std::vector<float>(39, 1)), &end);
  // The start signal is handed on before a window is computed, so it still comes out ahead of the
  // failure.
  EXPECT_THAT(Labels(out), ElementsAre("S"));
  EXPECT_EQ(end.code(), GENERIC_STREAM_FAILURE);
  EXPECT_STREQ(end.Message(), "Frame size mismatch, left=39, right=39, output=13");

  // Frames of different sizes inside one window.
  RunDelta(Reach(1, 2), {{1, 2}, {1, 2}, {1, 2, 3}}, &end);
  // The window around frame 1 has frame 0 with two values on its left and frame 2 with three on
  // its right.
  EXPECT_STREQ(end.Message(), "Frame size mismatch, left=2, right=3, output=2");
}

TEST(DeltaTest, InitAndRegistration) {
  Delta delta;
  ASSERT_TRUE(delta.Init(Params()).ok());
  EXPECT_EQ(delta.normaliser(), 0.1f);
  EXPECT_EQ(delta.LeftContext(), 2);
  ASSERT_TRUE(delta.Init(Reach(3, 13)).ok());
  // The divisor is twice the sum of the squared distances: 2 * (1 + 4 + 9) = 28 for reach 3, and 2
  // * (1 + 4) = 10 for the default above.
  EXPECT_EQ(delta.normaliser(), static_cast<float>(1.0 / 28));
  // This reach is 2^31, one above the largest int32_t.
  EXPECT_EQ(delta.Init(Reach(0x80000000u, 13)).code(), INITIALIZATION_ERROR);
  EXPECT_EQ(delta.Init(Reach(2, -1)).code(), INITIALIZATION_ERROR);
  std::unique_ptr<Object> object(ObjectRegistry::Instance::get()->Create("Delta"));
  EXPECT_NE(dynamic_cast<Delta*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
