/*
 * Runs EnergyNorm behind a scripted stream and compares its outputs with a second implementation
 * of the level rule. NextLevel repeats the filter step with the same roundings, which lets the
 * tests ask for exact equality instead of closeness. RunNorm covers a single utterance; the
 * carry-over test builds its own stream, because it needs two utterances on one object and a frame
 * that fails.
 */
#include "speech/vesko3/frontend/energy_norm.h"

#include <cmath>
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

using ::testing::ElementsAre;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;

constexpr auto Norm = &testing_util::ParamsWith<EnergyNormParams>;

// The level rule with its rounding steps, for comparison.
float NextLevel(float n, float x, float alpha, float beta, float scale) {
  float in = x;
  float c = beta;
  if (x > n) {
    // Widening to double before the sum and the product leaves one rounding to float, as in
    // ComputeFrame; float arithmetic here could break the exact comparisons.
    const float limit = static_cast<float>((double{n} + 1.0) * double{scale});
    if (limit < x && scale > 0.0f) in = limit;
    c = alpha;
  }
  const float old_part = c * n;
  return static_cast<float>(std::fma(1.0 - c, double{in}, double{old_part}));
}

// Outputs of one utterance of one-value frames; *norm keeps the stream.
std::vector<float> RunNorm(const Params& params, const std::vector<float>& x,
                           std::shared_ptr<EnergyNorm>* norm = nullptr) {
  std::vector<ObjectPtr> input = {Start()};
  for (size_t t = 0; t < x.size(); ++t) {
    input.push_back(MakeFrame(static_cast<int>(t), "", {x[t]}));
  }
  input.push_back(End());
  auto stream = std::make_shared<EnergyNorm>();
  stream->set_name("enorm");
  EXPECT_TRUE(stream->Init(params).ok());
  EXPECT_TRUE(stream->Connect(std::make_shared<ScriptedStream>(input)).ok());
  std::vector<float> out;
  ObjectPtr object;
  while (stream->Read(&object).ok()) {
    // Start and end signals come through the same Read calls; the cast yields null for them, so
    // only frame values are collected.
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      EXPECT_EQ(frame->channels[0].size(), 1u);
      out.push_back(frame->channels[0][0]);
    }
  }
  // Sharing ownership lets the caller read level() after the stream has ended.
  if (norm != nullptr) *norm = stream;
  return out;
}

TEST(EnergyNormTest, FirstFrameIsClippedIntoTheLevel) {
  std::shared_ptr<EnergyNorm> norm;
  std::vector<float> out = RunNorm(Params(), {50.0f}, &norm);
  ASSERT_EQ(out.size(), 1u);
  // The limit is (0 + 1) * 1.5 = 1.5, and 0.01 of it enters the level: 0.015. The output is 50 -
  // 0.015 = 49.985.
  EXPECT_NEAR(norm->level(), 0.015f, 1e-7);
  EXPECT_NEAR(out[0], 49.985f, 1e-5);
  EXPECT_EQ(out[0], 50.0f - NextLevel(0.0f, 50.0f, 0.99f, 0.99f, 1.5f));
  EXPECT_THAT(RunNorm(Norm("use_endpointing_threshold: true"), {50.0f}),
              ElementsAre(1.0f));
}

TEST(EnergyNormTest, LevelFollowsTheRuleExactly) {
  struct Case {
    const char* params;
    float alpha, beta, scale;
  };
  // A scale of 0 or below must switch the limit off. With -2 the first limit would be -2, which is
  // less than the input 3, so only the sign check keeps 3 as the filter input and gives a level of
  // 0.3 at alpha 0.9.
  const Case cases[] = {
      {"", 0.99f, 0.99f, 1.5f},
      {"clipping_noise_scale: 0", 0.99f, 0.99f, 0.0f},
      {"alpha: 0.9 beta: 0.5 clipping_noise_scale: -2", 0.9f, 0.5f, -2.0f},
  };
  // Rising, falling (pulled down with beta, no limit) and negative values.
  const std::vector<float> x = {3, 8, 60, 61, 2, -4, 0.5f, 30, 30, 1e6f};
  for (const Case& c : cases) {
    const std::vector<float> out = RunNorm(Norm(c.params), x);
    ASSERT_EQ(out.size(), x.size());
    float n = 0.0f;
    for (size_t t = 0; t < x.size(); ++t) {
      // n is carried along separately from the stream, so an error in one frame's level also shows
      // in the frames after it.
      n = NextLevel(n, x[t], c.alpha, c.beta, c.scale);
      EXPECT_EQ(out[t], x[t] - n) << c.params << " frame " << t;
    }
  }
  // Without the limit the first level is 0.01 x.
  EXPECT_NEAR(RunNorm(Norm("clipping_noise_scale: 0"), {50.0f})[0],
              50.0f - 0.5f, 1e-5);
}

TEST(EnergyNormTest, ConstantInputReachesZero) {
  // The limit holds the rise back until (N + 1) * 1.5 reaches 7, at a level near 3.67 after about
  // 160 frames. From there the gap shrinks by 1% a frame, and the tolerance leaves room for float
  // rounding to stall the level just short of 7.
  const std::vector<float> out = RunNorm(Params(), std::vector<float>(3000, 7.0f));
  EXPECT_GT(out[0], 6.9f);
  EXPECT_NEAR(out.back(), 0.0f, 1e-4);
}

TEST(EnergyNormTest, ThresholdValueGivesOne) {
  // The first level with clipping off and alpha 0.5 is x / 2, so x = 40
  // gives exactly 20.
  const Params params = Norm(
      "alpha: 0.5 clipping_noise_scale: 0 use_endpointing_threshold: true");
  // An input of 40 leaves 20 and 39 leaves 19.5, so the default threshold lies above 19.5 and at
  // most at 20; equality counts as 1.
  EXPECT_THAT(RunNorm(params, {40.0f}), ElementsAre(1.0f));
  EXPECT_THAT(RunNorm(params, {39.0f}), ElementsAre(0.0f));
}

TEST(EnergyNormTest, LevelCarriesOverUtterancesAndBadFramesFail) {
  auto norm = std::make_shared<EnergyNorm>();
  norm->set_name("enorm");
  ASSERT_TRUE(norm->Init(Params()).ok());
  std::vector<ObjectPtr> input = {Start(), MakeFrame(0, "", {50}), End(),
                                  Start(), MakeFrame(0, "", {1, 2})};
  ASSERT_TRUE(norm->Connect(std::make_shared<ScriptedStream>(input)).ok());
  Res end;
  std::vector<std::string> out = testing_util::ReadAll(norm.get(), &end);
  // The four objects are start, the frame of 50, end and the second start. The two-value frame
  // adds none and ends the reading with its error.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], "E");
  EXPECT_EQ(out[3], "S");
  EXPECT_EQ(end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(end.Message(), "enorm: Expected input_size of 1 instead of 2");
  // Neither the signals nor the rejected frame touched the level.
  EXPECT_EQ(norm->level(), NextLevel(0.0f, 50.0f, 0.99f, 0.99f, 1.5f));
  // Init starts again from 0.
  ASSERT_TRUE(norm->Init(Params()).ok());
  EXPECT_EQ(norm->level(), 0.0f);

  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("EnergyNorm"));
  EXPECT_NE(dynamic_cast<EnergyNorm*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
