/*
 * Tests MaxEntRuntime with small models whose sums can be worked out by hand. ModelOf and
 * NormalizerOf build the inputs, and Classify wraps the call for cases that must succeed. The
 * tests cover the softmax and its extremes, the match between feature and weight counts, errors
 * from the normaliser, refused calls of Init, and the fatal checks.
 */
#include "speech/vesko3/classifier/maxent_runtime.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

MaxEntRuntimeProto ModelOf(const std::vector<float>& weights, int num_classes = 2) {
  MaxEntRuntimeProto model;
  model.set_num_classes(num_classes);
  for (float w : weights) model.add_weights(w);
  return model;
}

speech::FeatureNormalizerParams NormalizerOf(const std::string& text) {
  speech::FeatureNormalizerParams params;
  // Dies on text that does not parse, so a typo in a test cannot pass as a half-filled message.
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

std::vector<float> Classify(const MaxEntRuntime& runtime, const std::vector<float>& features) {
  // Starts with three values of -1, so comparing with two expected values also shows that Classify
  // resizes its output and overwrites what was there.
  std::vector<float> out(3, -1.0f);
  const Res status = runtime.Classify(features, &out);
  CHECK(!status.IsError()) << status;
  return out;
}

TEST(MaxEntRuntimeTest, ClassSumsAndSoftmax) {
  MaxEntRuntime runtime;
  ASSERT_FALSE(runtime.Init(ModelOf({0.5f, -0.25f, 2.0f, 1.0f}), nullptr).IsError());
  EXPECT_EQ(runtime.NumClasses(), 2);
  const float x0 = 1.5f;
  const float x1 = -0.5f;
  // Repeats the sums in the runtime's order, feature 0 first and with fma, because the results are
  // compared for exact equality. Here s0 = 0.75 - 1 = -0.25 and s1 = -0.375 - 0.5 = -0.875.
  const double s0 = std::fma(double{x1}, 2.0, std::fma(double{x0}, 0.5, 0.0));
  const double s1 = std::fma(double{x1}, 1.0, std::fma(double{x0}, -0.25, 0.0));
  ASSERT_GT(s0, s1);
  const double e = std::exp(s1 - s0);
  EXPECT_EQ(Classify(runtime, {x0, x1}),
            (std::vector<float>{static_cast<float>(1.0 / (e + 1.0)),
                                static_cast<float>(e / (e + 1.0))}));

  // Equal sums split evenly; a difference of 1000 saturates either way.
  EXPECT_EQ(Classify(runtime, {0.0f, 0.0f}), (std::vector<float>{0.5f, 0.5f}));
  // Feature 1 gives sums 0 and 1000, feature -1 gives 0 and -1000. exp(-1000) underflows to 0 in a
  // double, so the results are exactly 0 and 1.
  MaxEntRuntime wide;
  ASSERT_FALSE(wide.Init(ModelOf({0.0f, 1000.0f}), nullptr).IsError());
  EXPECT_EQ(Classify(wide, {1.0f}), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(Classify(wide, {-1.0f}), (std::vector<float>{1.0f, 0.0f}));
}

TEST(MaxEntRuntimeTest, FeatureCountMustBeHalfTheWeights) {
  MaxEntRuntime runtime;
  ASSERT_FALSE(runtime.Init(ModelOf({1, 2, 3, 4}), nullptr).IsError());
  std::vector<float> out;
  // Four weights need exactly two features, so none, one and three are refused.
  for (const std::vector<float>& features :
       {std::vector<float>{}, std::vector<float>{1}, std::vector<float>{1, 2, 3}}) {
    const Res status = runtime.Classify(features, &out);
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    EXPECT_EQ(std::string(status.Message()),
              "features-size:" + std::to_string(features.size()) +
                  " does not match weights' size:4");
  }
  // With a quadratic normaliser, one feature expands to the two values.
  const speech::FeatureNormalizerParams quadratic = NormalizerOf(
      "type: MEAN_STDDEV quadratic: true mean_stddev_calibration { calibration { mean: 1 std_dev: 2 } }");
  // These weights pass the first value to class 0 and the second to class 1, so the sums are the
  // normalised values themselves.
  MaxEntRuntime expanded;
  ASSERT_FALSE(expanded.Init(ModelOf({1, 0, 0, 1}), &quadratic).IsError());
  // x = 5 normalises to 2, its square is 4: sums 2 and 4.
  const double e = std::exp(2.0 - 4.0);
  EXPECT_EQ(Classify(expanded, {5.0f}),
            (std::vector<float>{static_cast<float>(e / (e + 1.0)),
                                static_cast<float>(1.0 / (e + 1.0))}));
  EXPECT_EQ(expanded.Classify({5.0f, 1.0f}, &out).code(), speech::UNEXPECTED_INPUT);
}

TEST(MaxEntRuntimeTest, NormaliserErrorsPassThroughClassify) {
  const speech::FeatureNormalizerParams zero_deviation =
      NormalizerOf("type: MEAN_STDDEV mean_stddev_calibration { calibration { mean: 3 std_dev: 0 } }");
  MaxEntRuntime runtime;
  ASSERT_FALSE(runtime.Init(ModelOf({1, -1}), &zero_deviation).IsError());
  // The sums are v and -v for a normalised value v, so an even split means that v is 0: a feature
  // equal to its mean gets through despite the zero deviation, while 3.5 is refused below.
  EXPECT_EQ(Classify(runtime, {3.0f}), (std::vector<float>{0.5f, 0.5f}));
  std::vector<float> out;
  const Res status = runtime.Classify({3.5f}, &out);
  EXPECT_EQ(status.code(), speech::UNEXPECTED_INPUT);
  EXPECT_STREQ(status.Message(), "Std-dev should be > 0.0f");
}

TEST(MaxEntRuntimeTest, InitRefusesBadModelsAndKeepsThePreviousOne) {
  MaxEntRuntime runtime;
  ASSERT_FALSE(runtime.Init(ModelOf({0, 1}), nullptr).IsError());
  // The sums are 0 and 1, which gives about 0.269 and 0.731.
  const std::vector<float> before = Classify(runtime, {1.0f});

  struct Case {
    MaxEntRuntimeProto model;
    std::string normalizer;  // empty: none
    int code;
    const char* message;
  };
  // The first two cases fail on the class count; the others have an acceptable model and fail on
  // the normaliser check.
  const Case cases[] = {
      {ModelOf({1, 2}, 3), "", UNEXPECTED_INPUT, "Only 2 classes are supported. The proto has: 3"},
      {MaxEntRuntimeProto(), "", UNEXPECTED_INPUT, "Only 2 classes are supported. The proto has: 0"},
      {ModelOf({1, 2}), "type: LOG_ODDS", speech::UNEXPECTED_INPUT,
       "Must specify log_odds_calibration params."},
      {ModelOf({1, 2}), "type: MEAN_STDDEV", speech::UNEXPECTED_INPUT,
       "Must specify mean_stddev_calibration params."},
      {ModelOf({1, 2}), "log_odds_calibration { calibration { } }", speech::UNEXPECTED_INPUT,
       "log_odds_calibration 0: calibration map has no points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const speech::FeatureNormalizerParams normalizer = NormalizerOf(c.normalizer);
    const Res status = runtime.Init(c.model, c.normalizer.empty() ? nullptr : &normalizer);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_STREQ(status.Message(), c.message);
    EXPECT_EQ(Classify(runtime, {1.0f}), before);
  }
}

TEST(MaxEntRuntimeDeathTest, EmptyWeightsAndNullOutputAreFatal) {
  MaxEntRuntime uninitialised;
  std::vector<float> out;
  // EXPECT_DEATH runs its statement in a child process, so the test goes on after each fatal
  // check.
  EXPECT_DEATH((void)uninitialised.Classify({}, &out), "!weights_.empty\\(\\)");
  MaxEntRuntime empty_model;
  // Init accepts a model without weights as long as it has two classes; the check in Classify is
  // what stops it.
  ASSERT_FALSE(empty_model.Init(ModelOf({}), nullptr).IsError());
  EXPECT_DEATH((void)empty_model.Classify({}, &out), "!weights_.empty\\(\\)");
  MaxEntRuntime runtime;
  // One feature fits two weights, so the call gets past the size check and reaches the check on
  // the output pointer.
  ASSERT_FALSE(runtime.Init(ModelOf({1, 2}), nullptr).IsError());
  EXPECT_DEATH((void)runtime.Classify({1.0f}, nullptr), "'probabilities' Must be non NULL");
}

}  // namespace
}  // namespace vesko
