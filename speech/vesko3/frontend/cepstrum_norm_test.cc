/*
 * Runs CepstrumNorm on scripted feature and endpointer streams and checks what comes out. RunCmvn
 * configures and connects a module, reads it until a non-OK status, and returns signals, frames
 * and that status together, so the tests can check order, values and errors from one run. The
 * expected numbers are small enough to work out by hand; Spread and ExpectStandardised cover the
 * larger default frames. Failures of Init are tested directly, since RunCmvn expects Init to
 * succeed.
 */
#include "speech/vesko3/frontend/cepstrum_norm.h"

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

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::HasSubstr;
using testing_util::Describe;
using testing_util::End;
using testing_util::MakeFrame;
using testing_util::ScriptedStream;
using testing_util::Start;
using testing_util::Utterance;

using Values = std::vector<std::vector<float>>;

constexpr auto Cmvn = &testing_util::ParamsWith<CepstrumNormParams>;

// end is the status that stopped the reading: END_OF_STREAM after a normal run, or the error of a
// rejected step.
struct Outputs {
  std::vector<std::string> labels;  // signals, and "f" for a frame
  Values frames;
  Res end;
};

// Runs a CepstrumNorm over the feature input and, when given, an endpointer
// input of the same layout.
Outputs RunCmvn(const Params& params, const std::vector<ObjectPtr>& features,
            const std::vector<ObjectPtr>* endpointer = nullptr) {
  auto cmvn = std::make_shared<CepstrumNorm>();
  // The name appears in the error and log texts that the tests compare.
  cmvn->set_name("cmvn");
  EXPECT_TRUE(cmvn->Init(params).ok());
  // Connection order matters: the features must come first and the endpointer second, matching
  // values[0] and values[1] in the module.
  EXPECT_TRUE(cmvn->Connect(std::make_shared<ScriptedStream>(features)).ok());
  if (endpointer != nullptr) {
    EXPECT_TRUE(cmvn->Connect(std::make_shared<ScriptedStream>(*endpointer)).ok());
  }
  Outputs run;
  ObjectPtr object;
  while ((run.end = cmvn->Read(&object)).ok()) {
    if (auto* frame = dynamic_cast<const Frame*>(object.get())) {
      run.labels.push_back("f");
      run.frames.push_back(frame->channels[0]);
    } else {
      run.labels.push_back(Describe(object));
    }
  }
  return run;
}

// 20 frames of 13 values with a spread (variance above 1) in every value.
Values Spread(int size = 13) {
  // The multiplier (t * 7) % 11 runs 0, 7, 3, 10, 6 and so on, with a variance of about 10.5. The
  // smallest factor, 1.5 for j = 0, still gives a variance of about 23.6, and -3 * j gives the
  // coefficients different offsets.
  Values frames(20, std::vector<float>(size));
  for (int t = 0; t < 20; ++t) {
    for (int j = 0; j < size; ++j) {
      frames[t][j] = static_cast<float>((t * 7) % 11) * (j + 1.5f) - 3.0f * j;
    }
  }
  return frames;
}

// Checks coefficients in [first, end) and divides by the frame count, as PrepareCluster does;
// dividing by count - 1 would miss the target of 1 for 20 frames.
void ExpectStandardised(const Values& frames, int first, int end) {
  for (int j = first; j < end; ++j) {
    double sum = 0.0, squares = 0.0;
    for (const auto& f : frames) {
      sum += f[j];
      squares += f[j] * f[j];
    }
    const double mean = sum / frames.size();
    EXPECT_NEAR(mean, 0.0, 1e-5) << j;
    EXPECT_NEAR(squares / frames.size() - mean * mean, 1.0, 1e-4) << j;
  }
}

TEST(CepstrumNormTest, DefaultsStandardiseEveryCoefficient) {
  const Values input = Spread();
  const Outputs run = RunCmvn(Cmvn(""), Utterance(input));
  ASSERT_EQ(run.frames.size(), 20u);
  EXPECT_EQ(run.labels.front(), "S");
  EXPECT_EQ(run.labels.back(), "E");
  EXPECT_TRUE(run.end.Is(END_OF_STREAM));
  ExpectStandardised(run.frames, 0, 13);

  // Nothing comes out before the end signal.
  const Outputs open = RunCmvn(Cmvn(""), Utterance(input, false));
  // Even the start signal is held back, so the label list is empty and not just free of frames.
  EXPECT_TRUE(open.labels.empty());
  EXPECT_TRUE(open.end.Is(END_OF_STREAM));
}

TEST(CepstrumNormTest, RangeFollowsTheEnergyIndex) {
  const Values input = Spread(14);
  Values thirteen = input;
  // Cuts the 14-value frames to 13, the input size used when the parameters give none.
  for (auto& f : thirteen) f.resize(13);

  // energy_index 0: coefficient 0 passes unchanged.
  Outputs run = RunCmvn(Cmvn("energy_index: 0"), Utterance(thirteen));
  ASSERT_EQ(run.frames.size(), 20u);
  // Exact equality is right here, because the coefficient is copied and no arithmetic touches it.
  for (size_t t = 0; t < 20; ++t) EXPECT_EQ(run.frames[t][0], thirteen[t][0]);
  ExpectStandardised(run.frames, 1, 13);

  // input_size 14, energy_index 13: 0 to 12 normalised, 13 unchanged.
  run = RunCmvn(Cmvn("input_size: 14"), Utterance(input));
  ASSERT_EQ(run.frames.size(), 20u);
  for (size_t t = 0; t < 20; ++t) EXPECT_EQ(run.frames[t][13], input[t][13]);
  ExpectStandardised(run.frames, 0, 13);
}

// The mean of a single frame is the frame itself, so every difference is zero whatever scale the
// variance floor leads to.
TEST(CepstrumNormTest, OneFrameGivesZeros) {
  const Outputs run = RunCmvn(Cmvn(""), Utterance({std::vector<float>(13, 4.25f)}));
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_THAT(run.frames[0], Each(0.0f));
}

TEST(CepstrumNormTest, EnergyAgainstTheLoudestFrame) {
  // Coefficient 0 is a cepstrum, coefficient 1 the energy.
  const Params params =
      Cmvn("input_size: 2 energy_index: 1 normalize_energy: true");
  const Outputs run =
      RunCmvn(params, Utterance({{1, 3.0f}, {3, 2.5f}, {5, -10.0f}}));
  // The maximum 3.0 gives an offset of -2 and a floor of about 1.849. So 2.5 becomes 0.5, and -10
  // is raised to the floor and ends at about -0.151.
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[0][1], 1.0f);  // the loudest frame, exactly
  EXPECT_NEAR(run.frames[1][1], 0.5f, 1e-6);
  // Floored at 5 ln 10 / 10 below the maximum.
  const float depth = static_cast<float>(5.0 * std::log(10.0) / 10.0);
  EXPECT_NEAR(run.frames[2][1], 1.0f - depth, 1e-6);
  // Coefficient 0: mean 3, variance 8/3.
  EXPECT_NEAR(run.frames[0][0], -2.0f / std::sqrt(8.0f / 3.0f), 1e-5);
  // The middle value equals the mean: (1 + 3 + 5) / 3 = 3. The variance is 35 / 3 - 9 = 8 / 3.
  EXPECT_NEAR(run.frames[1][0], 0.0f, 1e-6);
}

TEST(CepstrumNormTest, EndpointerSilenceLeavesFramesUnchanged) {
  const Params params = Cmvn(
      "input_size: 2 energy_index: 1 normalize_energy: true "
      "use_endpointer: true");
  const std::vector<ObjectPtr> features = Utterance({{5, 0.5f}, {7, -3.0f}});
  // Both 0 and -1 mean silence, so no frame is counted: the mean stays 0, the scale 1 and the
  // maximum energy 0.
  const std::vector<ObjectPtr> endpointer = Utterance({{0.0f}, {-1.0f}});
  const Outputs run = RunCmvn(params, features, &endpointer);
  ASSERT_EQ(run.frames.size(), 2u);
  const float depth = static_cast<float>(5.0 * std::log(10.0) / 10.0);
  EXPECT_EQ(run.frames[0][0], 5.0f);
  // With a maximum of 0 the offset is 1, so 0.5 becomes 1.5. The second energy, -3, lies below the
  // floor of about -1.151 and is raised to it first.
  EXPECT_EQ(run.frames[0][1], 1.5f);
  EXPECT_EQ(run.frames[1][0], 7.0f);
  EXPECT_NEAR(run.frames[1][1], 1.0f - depth, 1e-6);

  // Only the speech frames count: 2 and 4 give mean 3 and variance 1.
  const Params mean_only = Cmvn("input_size: 1 energy_index: 1 use_endpointer: true");
  // The silent 100 is left out of the statistics but is still normalised and output, as 100 - 3 =
  // 97.
  const std::vector<ObjectPtr> f = Utterance({{2}, {100}, {4}});
  const std::vector<ObjectPtr> e = Utterance({{1}, {0}, {1}});
  const Outputs speech = RunCmvn(mean_only, f, &e);
  ASSERT_EQ(speech.frames.size(), 3u);
  EXPECT_THAT(speech.frames, ElementsAre(ElementsAre(-1.0f), ElementsAre(97.0f),
                                         ElementsAre(1.0f)));
}

TEST(CepstrumNormTest, ClusterStatisticsSpanItsUtterances) {
  std::vector<ObjectPtr> input = {std::make_shared<ClusterStartSignal>()};
  // The cluster mean is (1 + 3 + 5 + 7) / 4 = 4, which gives -3, -1, 1, 3. Separate utterance
  // means of 2 and 6 would give -1, 1 twice, so the result shows which grouping was used.
  for (const Values& u : {Values{{1}, {3}}, Values{{5}, {7}}}) {
    for (const ObjectPtr& o : Utterance(u)) input.push_back(o);
  }
  input.push_back(std::make_shared<ClusterEndSignal>());
  const Outputs run = RunCmvn(
      Cmvn("input_size: 1 energy_index: 1 normalize_cluster: true normalize_variance: false"),
      input);
  // Signals keep their places among the frames, with both utterances inside the cluster signals.
  EXPECT_THAT(run.labels,
              ElementsAre("CS", "S", "f", "f", "E", "S", "f", "f", "E", "CE"));
  EXPECT_THAT(run.frames, ElementsAre(ElementsAre(-3.0f), ElementsAre(-1.0f),
                                      ElementsAre(1.0f), ElementsAre(3.0f)));
}

TEST(CepstrumNormTest, FloorsAtOrBelowZeroKeepTheNeutralScale) {
  // The constant 2 has variance 4 - 4 = 0, which neither floor raises above zero, so the scale
  // falls back to 1. An energy_index equal to input_size keeps both coefficients in the range.
  for (const char* floor : {"var_norm_floor: 0", "var_norm_floor: -1"}) {
    const Outputs run = RunCmvn(Cmvn(std::string("input_size: 2 energy_index: 2 ") + floor),
                            Utterance({{2, 1}, {2, 3}}));
    ASSERT_EQ(run.frames.size(), 2u) << floor;
    // The constant coefficient is centred and kept at scale 1; the other
    // has variance 1.
    EXPECT_THAT(run.frames, ElementsAre(ElementsAre(0.0f, -1.0f),
                                        ElementsAre(0.0f, 1.0f)))
        << floor;
  }
  // A variance below a positive floor is raised to it.
  const Outputs run = RunCmvn(Cmvn("input_size: 1 energy_index: 1 var_norm_floor: 4"),
                          Utterance({{1}, {3}}));
  // Values 1 and 3 have variance 1, raised to 4, so the scale is 1/2 and the centred -1 and 1 are
  // halved.
  EXPECT_THAT(run.frames, ElementsAre(ElementsAre(-0.5f), ElementsAre(0.5f)));
}

TEST(CepstrumNormTest, InitFailures) {
  // The log text is compared because these failures return a bare code with an empty message.
  struct Case {
    const char* params;  // null: no extension
    const char* log;
  };
  const Case cases[] = {
      {nullptr, "Invalid base params. Does not contain CepstrumNormParams "
                "extension."},
      {"normalize_energy: true",
       "Module cmvn has 'normalize_energy' set to 'true' but 'energy_index' "
       "is out of bounds."},
      {"energy_index: -1", "Module cmvn has 'energy_index' -1"},
      {"energy_index: 14", "Module cmvn has 'energy_index' 14"},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the log text of one case from satisfying the next.
    speech::TestLogCapture log;
    CepstrumNorm cmvn;
    cmvn.set_name("cmvn");
    Res res = cmvn.Init(c.params == nullptr ? Params() : Cmvn(c.params));
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(res.Message(), "");
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
  }
  // Index 12 is the last one inside a 13-value frame, so energy normalisation accepts it.
  CepstrumNorm cmvn;
  EXPECT_TRUE(cmvn.Init(Cmvn("energy_index: 12 normalize_energy: true")).ok());
}

// Bad input does not fail Init; it surfaces as the status of Read, which RunCmvn stores in end.
TEST(CepstrumNormTest, BadStepsFailTheRead) {
  Outputs run = RunCmvn(Cmvn(""), Utterance({std::vector<float>(12, 1.0f)}));
  EXPECT_EQ(run.end.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(run.end.Message(), "cmvn: Expected input_size of 13 actual: 12");

  // No endpointer stream is connected, so the step carries one value where use_endpointer needs
  // two.
  run = RunCmvn(Cmvn("input_size: 1 energy_index: 1 use_endpointer: true"), Utterance({{1}}));
  EXPECT_TRUE(run.labels.empty());
  EXPECT_EQ(run.end.code(), UNEXPECTED_INPUT);
  EXPECT_THAT(run.end.Message(), HasSubstr("use_endpointer"));
}

TEST(CepstrumNormTest, Registration) {
  std::unique_ptr<Object> object(
      ObjectRegistry::Instance::get()->Create("CepstrumNorm"));
  // The cast of a null pointer is null, so this also fails if the registry returns nothing for the
  // name.
  EXPECT_NE(dynamic_cast<CepstrumNorm*>(object.get()), nullptr);
}

}  // namespace
}  // namespace vesko
