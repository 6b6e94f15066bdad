/*
 * Feeds scripted utterances through OnlineNorm and compares the outputs with a second computation
 * of the same means. Make builds and connects a stream, Read drains it into labels, frames and the
 * final status, and Mean, Update and Minus work out the expected values. Most comparisons are
 * exact, so these helpers must do their float operations in the same order as the class does.
 * Between them the tests cover seeding, the backwards compatible order, global seeds, silence,
 * resets and rejected input.
 */
#include "speech/vesko3/frontend/online_norm.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;
using testing_util::Utterance;

using Values = std::vector<std::vector<float>>;

// Takes the parameters as text. Fields left out keep their defaults, and the tests count on these:
// 13 values per frame, 10 seed frames and an alpha of 0.99.
constexpr auto Online = &testing_util::ParamsWith<OnlineNormParams>;

struct Outputs {
  std::vector<std::string> labels;  // signals, and the index of each frame
  Values frames;
  Res end;
};

Outputs Read(OnlineNorm* norm) {
  Outputs run;
  ObjectPtr object;
  // The status that stops the loop stays in run.end, so a test can tell a failed step from a
  // normal end.
  while ((run.end = norm->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      // Signals and frame indices share one list, which lets a test check on which side of a
      // signal a held frame came out.
      run.labels.push_back(std::to_string(frame->index));
      run.frames.push_back(frame->channels[0]);
    } else {
      run.labels.push_back(Describe(object));
    }
  }
  return run;
}

// A stream over the given inputs (the first the features).
std::shared_ptr<OnlineNorm> Make(const Params& params,
                                 const std::vector<std::vector<ObjectPtr>>& inputs) {
  auto norm = std::make_shared<OnlineNorm>();
  norm->set_name("online");
  EXPECT_TRUE(norm->Init(params).ok());
  // The order of inputs matters: the first is taken as features, the second as endpointer values.
  for (const auto& input : inputs) {
    EXPECT_TRUE(norm->Connect(std::make_shared<ScriptedStream>(input)).ok());
  }
  return norm;
}

// n frames of 13 values, x[t][j] = t + 2j, squared for some variety.
Values Frames(int n) {
  Values frames(n, std::vector<float>(13));
  for (int t = 0; t < n; ++t) {
    // For example, frame 1 has (1 + 6) * 2 = 14 at j = 3. The steps between frames are uneven, so
    // a mean over the wrong number of frames gives other values.
    for (int j = 0; j < 13; ++j) frames[t][j] = (t + 2.0f * j) * (t + 1);
  }
  return frames;
}

std::vector<float> Mean(const Values& frames, int n) {
  std::vector<float> sum(frames[0].size(), 0.0f);
  for (int t = 0; t < n; ++t) {
    for (size_t j = 0; j < sum.size(); ++j) sum[j] += frames[t][j];
  }
  // Multiplies by the reciprocal, as SeedMean does. Dividing each sum by n could differ in the
  // last bit and break the exact comparisons.
  const float r = 1.0f / n;
  for (float& s : sum) s *= r;
  return sum;
}

// Repeats UpdateMean for an alpha of 0.99, including fmaf and the factor 1.0f - 0.99f, which as a
// float need not equal 0.01f.
void Update(std::vector<float>* mean, const std::vector<float>& x) {
  for (size_t j = 0; j < mean->size(); ++j) {
    (*mean)[j] = std::fmaf(0.99f, (*mean)[j], (1.0f - 0.99f) * x[j]);
  }
}

std::vector<float> Minus(const std::vector<float>& x, const std::vector<float>& m) {
  std::vector<float> y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = x[j] - m[j];
  return y;
}

TEST(OnlineNormTest, SeedReleaseAtTheTenthFrame) {
  const Values x = Frames(12);
  // Nine frames: all held.
  Outputs run = Read(Make(Online(""), {Utterance(Values(x.begin(), x.begin() + 9),
                                             false)}).get());
  // The input has no end signal, so nothing releases the nine frames and the start signal is the
  // only output.
  EXPECT_THAT(run.labels, ElementsAre("S"));

  run = Read(Make(Online(""), {Utterance(x)}).get());
  ASSERT_EQ(run.frames.size(), 12u);
  std::vector<float> mean = Mean(x, 10);
  // The tenth frame is in this range too: it completes the seed and gets the plain mean, with no
  // update of its own.
  for (int t = 0; t < 10; ++t) EXPECT_EQ(run.frames[t], Minus(x[t], mean)) << t;
  for (int t = 10; t < 12; ++t) {
    Update(&mean, x[t]);
    EXPECT_EQ(run.frames[t], Minus(x[t], mean)) << t;
  }
}

TEST(OnlineNormTest, BackwardsCompatibleOrder) {
  const Values x = Frames(11);
  auto norm = Make(Online("vesko2_backwards_compatible: true"), {Utterance(x)});
  const Outputs run = Read(norm.get());
  ASSERT_EQ(run.frames.size(), 11u);
  std::vector<float> mean = Mean(x, 10);
  // Only nine frames get the plain seed mean here, against ten in the default order.
  for (int t = 0; t < 9; ++t) EXPECT_EQ(run.frames[t], Minus(x[t], mean)) << t;
  // The tenth frame updates the mean with itself first.
  Update(&mean, x[9]);
  EXPECT_EQ(run.frames[9], Minus(x[9], mean));
  Update(&mean, x[10]);
  EXPECT_EQ(run.frames[10], Minus(x[10], mean));
  EXPECT_EQ(norm->current_means(), mean);
}

TEST(OnlineNormTest, GlobalSeed) {
  // The blank before 13.5 is deliberate input: number parsing skips it.
  const std::string seed = "1,2,3,4,5,6,7,8,9,10,11,12, 13.5";
  const Values x = Frames(2);
  const Outputs run = Read(
      Make(Online("use_global_cms_seed: true global_cms_seed: '" + seed + "'"),
           {Utterance(x, false)})
          .get());
  ASSERT_EQ(run.frames.size(), 2u);  // nothing is held
  std::vector<float> mean = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13.5f};
  Update(&mean, x[0]);
  EXPECT_EQ(run.frames[0], Minus(x[0], mean));
  // Checks the formula apart from the helpers: x is 24, the mean becomes 13.365 + 0.24 = 13.605
  // and the output is 10.395. The tolerance covers the rounding of 0.01f against 1.0f - 0.99f.
  EXPECT_NEAR(run.frames[0][12], x[0][12] - (0.99f * 13.5f + 0.01f * x[0][12]),
              1e-5);
}

TEST(OnlineNormTest, GlobalSeedOfTheWrongLength) {
  struct Case {
    const char* seed;
    const char* log;
  };
  // The last seed has 13 numbers, but its trailing comma adds an empty fourteenth piece.
  const Case cases[] = {
      {"1,2,3,4,5,6,7,8,9,10,11,12", "global_cms_size, 12, != input_size, 13"},
      {"", "global_cms_size, 1, != input_size, 13"},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,", "global_cms_size, 14, != input_size, 13"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a message from an earlier one cannot satisfy the check.
    speech::TestLogCapture log;
    OnlineNorm norm;
    EXPECT_EQ(norm.Init(Online(std::string("use_global_cms_seed: true "
                                           "global_cms_seed: '") +
                               c.seed + "'"))
                  .code(),
              INITIALIZATION_ERROR);
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
  // Pieces without a number read as 0.
  OnlineNorm norm;
  ASSERT_TRUE(norm.Init(Online("input_size: 3 use_global_cms_seed: true "
                               "global_cms_seed: 'x,,2.5'"))
                  .ok());
  EXPECT_THAT(norm.current_means(), ElementsAre(0.0f, 0.0f, 2.5f));
  // A global seed makes the stream ready at Init, before it has seen a frame.
  EXPECT_TRUE(norm.ready());
}

TEST(OnlineNormTest, NoSeedFrames) {
  // A speech frame becomes the mean: its output is all zeros.
  const Values x = Frames(2);
  Outputs run = Read(Make(Online("num_seed_frames: 0"), {Utterance(x)}).get());
  ASSERT_EQ(run.frames.size(), 2u);
  // One speech frame already meets a seed count of 0, so the mean is that frame itself and x - x
  // is zero.
  EXPECT_THAT(run.frames[0], Each(0.0f));

  // A non-speech first frame leaves the mean at zero.
  run = Read(Make(Online("num_seed_frames: -3 input_size: 1"),
                  {Utterance({{4}, {6}}), Utterance({{0}, {1}})})
                 .get());
  // Frame 0 is silence and ends the seeding with no frame counted, so 4 passes unchanged. Frame 1
  // is speech and moves the mean from 0 to about 0.06, which gives about 5.94.
  EXPECT_THAT(run.frames, ElementsAre(ElementsAre(4.0f),
                                      ElementsAre(6.0f - (1.0f - 0.99f) * 6.0f)));
}

TEST(OnlineNormTest, SilenceIsHeldUntilTheUtteranceEnd) {
  auto norm = Make(Online("input_size: 1"),
                   {Utterance({{4}, {5}, {6}}), Utterance({{0}, {0}, {0}})});
  const Outputs run = Read(norm.get());
  // The frames come before "E": the end signal is what releases them, and they must not slip
  // behind it.
  EXPECT_THAT(run.labels, ElementsAre("S", "0", "1", "2", "E"));
  EXPECT_THAT(run.frames,
              ElementsAre(ElementsAre(4.0f), ElementsAre(5.0f), ElementsAre(6.0f)));
  // Silence never counts towards the seed, however many frames were held.
  EXPECT_EQ(norm->seed_count(), 0);
  EXPECT_FALSE(norm->ready());
}

TEST(OnlineNormTest, SeedCarriesOverUtterancesUntilAReset) {
  std::vector<ObjectPtr> input = Utterance({{1}, {2}});
  for (const ObjectPtr& o : Utterance({{6}, {8}})) input.push_back(o);
  input.push_back(std::make_shared<ClusterStartSignal>());
  for (const ObjectPtr& o : Utterance({{5}})) input.push_back(o);
  auto norm = Make(Online("input_size: 1 num_seed_frames: 3"), {input});
  // One stream reads both utterances, the cluster start and the last utterance, so the seed sum of
  // 1 and 2 is still there when 6 arrives.
  const Outputs run = Read(norm.get());
  EXPECT_THAT(run.labels,
              ElementsAre("S", "0", "1", "E", "S", "0", "1", "E", "CS", "S", "0",
                          "E"));
  // The first utterance ends while seeding: released unnormalised. The third
  // frame completes the seed of 1, 2, 6 (mean 3).
  std::vector<float> mean = {3.0f};
  Update(&mean, {8.0f});
  // Frame 6 gives 6 - 3 = 3. For 8 the mean first moves to 3.05, so the output is about 4.95. The
  // 5 after the cluster start is seeding again and leaves with a zero mean.
  EXPECT_THAT(run.frames,
              ElementsAre(ElementsAre(1.0f), ElementsAre(2.0f), ElementsAre(3.0f),
                          ElementsAre(8.0f - mean[0]), ElementsAre(5.0f)));
  // The cluster start reset the statistics.
  EXPECT_EQ(norm->seed_count(), 1);
  EXPECT_FALSE(norm->ready());

  // utterance_norm resets at every start; cluster_norm false keeps them.
  input = Utterance({{1}, {2}, {6}});
  input.push_back(std::make_shared<ClusterStartSignal>());
  for (const ObjectPtr& o : Utterance({{5}})) input.push_back(o);
  norm = Make(Online("input_size: 1 num_seed_frames: 3 cluster_norm: false"),
              {input});
  Read(norm.get());
  // The seed of 1, 2, 6 survives the cluster start and the next utterance start, as neither reset
  // is in force.
  EXPECT_TRUE(norm->ready());
  norm = Make(Online("input_size: 1 num_seed_frames: 3 cluster_norm: false "
                     "utterance_norm: true"),
              {input});
  Read(norm.get());
  EXPECT_FALSE(norm->ready());
  // The last utterance start cleared the count, so only the frame with value 5 is in it.
  EXPECT_EQ(norm->seed_count(), 1);
}

TEST(OnlineNormTest, BadStepsFailWithoutChangingTheStatistics) {
  struct Case {
    const char* name;
    std::vector<std::vector<ObjectPtr>> inputs;
    int code;
    const char* log;
  };
  const std::vector<ObjectPtr> one = Utterance({{1}});
  const Case cases[] = {
      {"three inputs", {one, one, one}, INITIALIZATION_ERROR,
       "online: Expected 1 or 2 streams connected to OnlineNorm, actual: 3"},
      {"feature size", {Utterance({{1, 2}})}, UNEXPECTED_INPUT,
       "online: Expected input_size of 1 actual: 2"},
      {"endpointer size", {one, Utterance({{1, 1}})}, UNEXPECTED_INPUT,
       "online: Expected endpointer stream size of 1, actual: 2"},
  };
  for (const Case& c : cases) {
    speech::TestLogCapture log;
    // With a single seed frame, one accepted speech step would finish the seeding. A count of 0
    // and ready() false therefore prove that the rejected step changed nothing.
    auto norm = Make(Online("input_size: 1 num_seed_frames: 1"), c.inputs);
    const Outputs run = Read(norm.get());
    // The start signal has passed before the first data step fails, and no frame follows it.
    EXPECT_THAT(run.labels, ElementsAre("S")) << c.name;
    EXPECT_EQ(run.end.code(), c.code) << c.name;
    EXPECT_THAT(log.Text(), HasSubstr(c.log)) << c.name;
    EXPECT_EQ(norm->seed_count(), 0) << c.name;
    EXPECT_FALSE(norm->ready()) << c.name;
  }
}

TEST(OnlineNormTest, InitNeedsTheExtension) {
  speech::TestLogCapture log;
  OnlineNorm norm;
  // The name is set before Init because the expected log line begins with it.
  norm.set_name("online");
  EXPECT_EQ(norm.Init(Params()).code(), INITIALIZATION_ERROR);
  EXPECT_THAT(log.Text(),
              HasSubstr("online: Invalid base params. Does not contain "
                        "OnlineNormParams extension."));
  // The registry hands back a plain pointer, which the test takes over. The cast shows that the
  // registered name creates this very class.
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("OnlineNorm"));
  EXPECT_NE(dynamic_cast<OnlineNorm*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
