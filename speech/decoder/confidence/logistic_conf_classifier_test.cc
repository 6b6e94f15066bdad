/*
 * Tests the logistic runtime functions first and then the classifier built on them. Models are
 * written as text protos and installed through ParseText, SetModel or Read, and scores are
 * compared with values worked out here in the same order and precision as the scorer, which allows
 * exact comparison in most places. The later tests check that a refused or unreadable model leaves
 * the previous one scoring as before, that clones are independent, and that missing models or
 * outputs are fatal.
 */
#include "speech/decoder/confidence/logistic_conf_classifier.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/logging.h"
#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/compat/learning/logistic/runtime.h"

namespace speech {
namespace {

// Only parses, without the classifier's own model check, so it can build the models that SetModel
// is expected to refuse.
logistic::ClassifierPB Model(const std::string& text) {
  logistic::ClassifierPB model;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &model)) << text;
  return model;
}

// Goes through ParseText, so the text must both parse and pass the model check; otherwise the run
// aborts.
LogisticConfClassifier ClassifierOf(const std::string& text) {
  LogisticConfClassifier classifier;
  CHECK(!classifier.ParseText(text).IsError()) << text;
  return classifier;
}

// Computes in double and rounds to float once at the end, exactly as Score does. A different
// rounding order would break the EXPECT_EQ comparisons below.
float Sigmoid(double logit) { return static_cast<float>(1.0 / (1.0 + std::exp(-logit))); }

constexpr char kMap[] =
    "Calibration { raw_value: 0 calibrated_value: -2 }"
    " Calibration { raw_value: 1 calibrated_value: 2 }";

TEST(LogisticRuntimeTest, CalibrationInterpolatesAndClamps) {
  logistic::SignalToLogOddsPB map;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kMap, &map));
  // Inside the range, 0.75 * -2 + 0.25 * 2 = -1. Inputs below 0 or above 1 take the value of the
  // nearest end point.
  EXPECT_EQ(logistic::Calibrate(map, 0.25f), -1.0f);
  EXPECT_EQ(logistic::Calibrate(map, -5.0f), -2.0f);
  EXPECT_EQ(logistic::Calibrate(map, 7.0f), 2.0f);
  EXPECT_EQ(logistic::Calibrate(map, 0.0f), -2.0f);
  EXPECT_EQ(logistic::Calibrate(map, 1.0f), 2.0f);
  // In float, the first product fused into the sum.
  const float t = 0.3f;
  // The product t * 2 is rounded first, then (1 - t) * -2 is added with a single rounding. The
  // exact comparison pins this order, as another one may differ in the last bit.
  EXPECT_EQ(logistic::Calibrate(map, t), std::fma(1.0f - t, -2.0f, t * 2.0f));

  // A one-point map is constant; equal neighbouring raw values are allowed.
  logistic::SignalToLogOddsPB single;
  // The raw value is left unset because a lone point decides the result whatever the input.
  single.add_calibration()->set_calibrated_value(0.5f);
  EXPECT_EQ(logistic::Calibrate(single, -1e9f), 0.5f);
  EXPECT_EQ(logistic::Calibrate(single, 1e9f), 0.5f);
  logistic::SignalToLogOddsPB step;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "Calibration { raw_value: 0 calibrated_value: 0 }"
      " Calibration { raw_value: 1 calibrated_value: 1 }"
      " Calibration { raw_value: 1 calibrated_value: 5 }"
      " Calibration { raw_value: 2 calibrated_value: 5 }",
      &step));
  // Halfway between (0, 0) and (1, 1) gives 0.5. At exactly 1, where two points share the raw
  // value, the later one wins and gives 5; beyond it the map is flat.
  EXPECT_EQ(logistic::Calibrate(step, 0.5f), 0.5f);
  EXPECT_EQ(logistic::Calibrate(step, 1.0f), 5.0f);
  EXPECT_EQ(logistic::Calibrate(step, 1.5f), 5.0f);
}

TEST(LogisticRuntimeTest, QuadraticExpansionOrder) {
  // The old 9 must disappear, since the expansion replaces the contents of its output.
  std::vector<float> products = {9.0f};
  logistic::QuadraticExpansion({2.0f, 3.0f}, &products);
  EXPECT_EQ(products, (std::vector<float>{4.0f, 6.0f, 9.0f}));
  logistic::QuadraticExpansion({2.0f, 3.0f, 5.0f}, &products);
  // Each feature is multiplied by those up to and including itself, row by row, giving 3 * 4 / 2 =
  // 6 products. A further feature only appends at the end, so the first three match the case
  // above.
  EXPECT_EQ(products, (std::vector<float>{4.0f, 6.0f, 9.0f, 10.0f, 15.0f, 25.0f}));
  logistic::QuadraticExpansion({}, &products);
  EXPECT_TRUE(products.empty());
}

TEST(LogisticConfClassifierTest, ScoresFollowTheModelArithmetic) {
  // Constant 0 and no linear weights: the input is cut to nothing.
  EXPECT_EQ(ClassifierOf("weights { constant_term: 0 }").Score({3.0f, -7.0f}), 0.5f);
  EXPECT_EQ(ClassifierOf("weights { constant_term: 0 }").Score({}), 0.5f);

  // Three weights score the first three of five features.
  const LogisticConfClassifier three = ClassifierOf(
      "weights { constant_term: 0.5 linear_weights: 1 linear_weights: -2 linear_weights: 3 }");
  // The innermost call comes first: 0.5 + 1 * 1 = 1.5, then 1.5 - 2 * 2 = -2.5, then -2.5 + 3 *
  // 0.25 = -1.75. The result is narrowed to float before the sigmoid to match the log odds that
  // Score uses.
  const double expected_logit =
      std::fma(3.0, 0.25, std::fma(-2.0, 2.0, std::fma(1.0, 1.0, 0.5)));
  EXPECT_EQ(three.Score({1.0f, 2.0f, 0.25f, 100.0f, -100.0f}),
            Sigmoid(static_cast<float>(expected_logit)));
  EXPECT_EQ(three.Score({1.0f, 2.0f, 0.25f}), three.Score({1.0f, 2.0f, 0.25f, 9.0f}));
  // Fewer features than weights: the missing ones do not count.
  EXPECT_EQ(three.Score({1.0f}), Sigmoid(static_cast<float>(1.5)));

  // A calibrated feature: 0.25 maps to -1.
  const LogisticConfClassifier calibrated = ClassifierOf(
      std::string("calibration { ") + kMap + " } weights { constant_term: 1 linear_weights: 2 }");
  // The weight applies to the calibrated value: 1 + 2 * -1 = -1. In the next line -5 is clamped to
  // the end value -2, which gives 1 + 2 * -2 = -3.
  EXPECT_EQ(calibrated.Score({0.25f}), Sigmoid(-1.0));
  EXPECT_EQ(calibrated.Score({-5.0f}), Sigmoid(-3.0));

  // Quadratic: the products (a*a, b*a, b*b) meet the weights in that order.
  const LogisticConfClassifier quadratic = ClassifierOf(
      "quadratic: true weights { constant_term: 0 linear_weights: 0.5 linear_weights: 0"
      " quadratic_weights: 1 quadratic_weights: 10 quadratic_weights: 100 }");
  const float a = 0.1f;
  const float b = 0.2f;
  // The products of features are formed in float and only then widened, while the running sum
  // stays in double. Repeating both steps is needed for an exact match. The sum is about 0.05 + 0
  // + 0.01 + 0.2 + 4 = 4.26.
  double sum = std::fma(0.5, static_cast<double>(a), 0.0);
  sum = std::fma(0.0, static_cast<double>(b), sum);
  sum = std::fma(1.0, static_cast<double>(a * a), sum);
  sum = std::fma(10.0, static_cast<double>(b * a), sum);
  sum = std::fma(100.0, static_cast<double>(b * b), sum);
  EXPECT_EQ(quadratic.Score({a, b}), Sigmoid(static_cast<float>(sum)));

  // Logit 0 is exactly one half; large logits saturate without overflow.
  EXPECT_EQ(ClassifierOf("weights { constant_term: -1000 }").Score({}), 0.0f);
  EXPECT_EQ(ClassifierOf("weights { constant_term: 1000 }").Score({}), 1.0f);
  EXPECT_EQ(ClassifierOf("weights { constant_term: 1 linear_weights: 1 }").Score({-1.0f}), 0.5f);
}

TEST(LogisticConfClassifierTest, ClassifyGivesTwoProbabilitiesSummingToOne) {
  const LogisticConfClassifier classifier =
      ClassifierOf("weights { constant_term: 0.3 linear_weights: -1.7 }");
  EXPECT_EQ(classifier.NumClasses(), 2);
  for (float x : {-3.0f, 0.0f, 0.4f, 12.0f}) {
    // Starts with five old values so that the size check shows Classify cutting the output down to
    // two.
    std::vector<float> output(5, 7.0f);
    ASSERT_FALSE(classifier.Classify({x}, &output).IsError());
    ASSERT_EQ(output.size(), 2u);
    // Index 1 holds the score itself and index 0 its complement.
    EXPECT_EQ(output[1], classifier.Score({x}));
    EXPECT_EQ(output[0], 1.0f - output[1]);
    EXPECT_NEAR(output[0] + output[1], 1.0f, 1e-7f);
  }
}

// Gives a logit of x + 0.25, so a score depends on the input and a replaced model would show.
constexpr char kGoodModel[] = "weights { constant_term: 0.25 linear_weights: 1 }";

TEST(LogisticConfClassifierTest, ModelsThatScoringCouldReadPastAreRefused) {
  struct Case {
    const char* model;
    const char* rule;  // part of the refusal message
  };
  // Each text is valid as a proto and breaks a rule of the model check instead. NaN has a rule of
  // its own because ordered comparisons with it are false. Two linear weights need 2 * 3 / 2 = 3
  // quadratic weights, one for each product.
  const Case cases[] = {
      {"calibration { Calibration { raw_value: 0 calibrated_value: 1 } }"
       " weights { constant_term: 0 linear_weights: 1 linear_weights: 2 }",
       "1 calibrations for 2 linear weights"},
      {"calibration { } weights { constant_term: 0 linear_weights: 1 }", "has no points"},
      {"calibration { Calibration { raw_value: 1 calibrated_value: 0 }"
       " Calibration { raw_value: 0 calibrated_value: 1 } }"
       " weights { constant_term: 0 linear_weights: 1 }",
       "not sorted"},
      {"calibration { Calibration { raw_value: nan calibrated_value: 0 } }"
       " weights { constant_term: 0 linear_weights: 1 }",
       "NaN"},
      {"quadratic: true weights { constant_term: 0 linear_weights: 1 linear_weights: 1"
       " quadratic_weights: 1 quadratic_weights: 1 }",
       "2 quadratic weights for 2 linear weights; it needs 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Each case starts from a working model, so the score before and after shows whether the
    // refusal left it alone.
    LogisticConfClassifier classifier = ClassifierOf(kGoodModel);
    const float before = classifier.Score({0.5f});
    const Status set = classifier.SetModel(Model(c.model));
    EXPECT_EQ(set.code(), GENERIC_FAILURE);
    EXPECT_NE(std::string(set.Message()).find(c.rule), std::string::npos) << set.Message();
    // The same model is refused through the text route too, as ParseText ends in SetModel.
    EXPECT_EQ(classifier.ParseText(c.model).code(), GENERIC_FAILURE);
    EXPECT_EQ(classifier.Score({0.5f}), before);
  }
  // Extra calibrations and quadratic weights are fine.
  LogisticConfClassifier classifier;
  // One linear weight needs one calibration and 1 * 2 / 2 = 1 quadratic weight; this model has two
  // of each.
  EXPECT_FALSE(classifier
                   .ParseText("quadratic: true calibration { Calibration { raw_value: 0"
                              " calibrated_value: 0 } } calibration { Calibration {"
                              " raw_value: 0 calibrated_value: 0 } }"
                              " weights { constant_term: 0 linear_weights: 1"
                              " quadratic_weights: 1 quadratic_weights: 2 }")
                   .IsError());
}

TEST(LogisticConfClassifierTest, FailedParseOrReadKeepsThePreviousModel) {
  LogisticConfClassifier classifier = ClassifierOf(kGoodModel);
  const float before = classifier.Score({2.0f});
  // In turn: text that breaks off, no weights, no constant term, a calibration point without its
  // calibrated value, and an unknown field.
  for (const char* text : {"weights { constant_term: ", "quadratic: true",
                           "weights { linear_weights: 1 }",
                           "calibration { Calibration { raw_value: 0 } } weights { constant_term: 1 }",
                           "no_such_field: 1"}) {
    SCOPED_TRACE(text);
    const Status status = classifier.ParseText(text);
    EXPECT_EQ(status.code(), GENERIC_FAILURE);
    // These texts already fail in the parser, which reports no reason. A message would mean that
    // the model check had been reached.
    EXPECT_STREQ(status.Message(), "");
    // Has to stop the test here, since scoring without a model would abort the whole run.
    ASSERT_NE(classifier.model(), nullptr);
    EXPECT_EQ(classifier.Score({2.0f}), before);
  }

  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                    "logistic_conf_classifier_read";
  std::filesystem::create_directories(dir);
  // The directory exists but the file does not, so Read fails before there is any text to parse.
  EXPECT_EQ(classifier.Read((dir / "missing.txt").string()).code(), GENERIC_FAILURE);
  EXPECT_EQ(classifier.Score({2.0f}), before);
  const std::string path = (dir / "model.txt").string();
  ASSERT_TRUE(file::SetContents(path, "weights { constant_term: -4 }").ok());
  ASSERT_FALSE(classifier.Read(path).IsError());
  // The new model has no linear weights, so the feature is ignored and the logit is -4. This shows
  // that Read replaced the model.
  EXPECT_EQ(classifier.Score({2.0f}), Sigmoid(-4.0));
  std::filesystem::remove_all(dir);
}

TEST(LogisticConfClassifierTest, CloneOwnsItsModel) {
  LogisticConfClassifier classifier = ClassifierOf(kGoodModel);
  std::unique_ptr<ConfClassifierInterface> clone = classifier.Clone();
  // The shared model gives a logit of 0.25 + 1 = 1.25. After the change below the original gives 3
  // + 3 = 6, while the clone must stay at its first score.
  const float before = clone->Score({1.0f});
  ASSERT_FALSE(classifier.ParseText("weights { constant_term: 3 linear_weights: 3 }").IsError());
  EXPECT_NE(classifier.Score({1.0f}), before);
  EXPECT_EQ(clone->Score({1.0f}), before);

  const LogisticConfClassifier empty;
  // Cloning without a model is allowed and yields another classifier without one. The cast is
  // there to reach model() from the interface pointer.
  EXPECT_EQ(static_cast<LogisticConfClassifier*>(empty.Clone().get())->model(), nullptr);
}

TEST(LogisticConfClassifierDeathTest, ScoringWithoutModelOrOutputIsFatal) {
  const LogisticConfClassifier empty;
  EXPECT_DEATH(empty.Score({1.0f}), "LogisticConfClassifier has no model");
  const LogisticConfClassifier classifier = ClassifierOf(kGoodModel);
  // This classifier has a model, so the null output is what ends the process.
  EXPECT_DEATH((void)classifier.Classify({1.0f}, nullptr),
               "'output' Must be non NULL");
}

}  // namespace
}  // namespace speech
