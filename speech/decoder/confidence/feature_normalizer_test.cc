/*
 * Exercises feature normalization with parameters written as text protos, which ParamsOf parses
 * into the form that Check and Normalize take. Check looks at the parameters alone, while
 * Normalize also judges them against one feature vector, so a set that passes Check can still be
 * refused for certain features. The tests cover piecewise-linear calibration, mean and deviation
 * scaling, the quadratic extension, the refusal messages and the fatal null output.
 */
#include "speech/decoder/confidence/feature_normalizer.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace speech {
namespace {

// Text that does not parse aborts the run and prints itself, so a typo in a fixture cannot pass
// for a refusal by the normalizer.
FeatureNormalizerParams ParamsOf(const std::string& text) {
  FeatureNormalizerParams params;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

// The first map is the line from -2 at 0 to 2 at 1. The second has a single point and gives 3 for
// every input.
constexpr char kTwoMaps[] = R"pb(
  log_odds_calibration {
    calibration {
      Calibration { raw_value: 0 calibrated_value: -2 }
      Calibration { raw_value: 1 calibrated_value: 2 }
    }
    calibration { Calibration { raw_value: 0 calibrated_value: 3 } }
  }
)pb";

TEST(FeatureNormalizerTest, LogOddsCalibratesEachFeatureByItsMap) {
  // LOG_ODDS is the default type.
  const FeatureNormalizerParams params = ParamsOf(kTwoMaps);
  ASSERT_FALSE(FeatureNormalizer::Check(params).IsError());
  // Three old values go in and two must come out, which shows that Normalize replaces the vector
  // rather than appending to it. The first feature gives 0.75 * -2 + 0.25 * 2 = -1, the second
  // hits the one-point map and gives 3.
  std::vector<float> out = {1.0f, 2.0f, 3.0f};
  ASSERT_FALSE(FeatureNormalizer::Normalize(params, {0.25f, -9.0f}, &out).IsError());
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 3.0f}));

  // Sizes 0, 1 and 3 against two maps: too few and too many features are both refused.
  for (const std::vector<float>& features :
       {std::vector<float>{}, std::vector<float>{0.5f}, std::vector<float>{1, 2, 3}}) {
    const Status status = FeatureNormalizer::Normalize(params, features, &out);
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    EXPECT_STREQ(status.Message(), "Calibration's size do not match features-size.");
  }
}

TEST(FeatureNormalizerTest, MeanStdDevScalesAndRejectsNonPositiveDeviations) {
  const FeatureNormalizerParams params = ParamsOf(R"pb(
    type: MEAN_STDDEV
    mean_stddev_calibration {
      calibration { mean: 1 std_dev: 2 }
      calibration { mean: 5 std_dev: 0 }
    }
  )pb");
  // A zero deviation passes Check and matters only once a feature is known. Here (4 - 1) / 2 =
  // 1.5, and the second feature equals its mean of 5, which gives 0 instead of dividing 0 by 0.
  ASSERT_FALSE(FeatureNormalizer::Check(params).IsError());
  std::vector<float> out;
  ASSERT_FALSE(FeatureNormalizer::Normalize(params, {4.0f, 5.0f}, &out).IsError());
  EXPECT_EQ(out, (std::vector<float>{1.5f, 0.0f}));

  struct Case {
    std::string params;
    std::vector<float> features;
    const char* message;
  };
  // The first case reuses the parameters accepted above and only moves the second feature to 5.5,
  // off its mean, where a zero deviation can no longer be used. A negative deviation is refused
  // even when the feature equals the mean, as 1 does in the second case.
  const Case cases[] = {
      {params.DebugString(), {4.0f, 5.5f}, "Std-dev should be > 0.0f"},
      {"type: MEAN_STDDEV mean_stddev_calibration { calibration { mean: 1 std_dev: -1 } }",
       {1.0f}, "Std-dev should be > 0.0f"},
      {params.DebugString(), {4.0f}, "Calibration does not match features-size."},
      {"type: MEAN_STDDEV mean_stddev_calibration { }", {4.0f},
       "Calibration does not match features-size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const Status status = FeatureNormalizer::Normalize(ParamsOf(c.params), c.features, &out);
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    EXPECT_STREQ(status.Message(), c.message);
  }
}

TEST(FeatureNormalizerTest, QuadraticAppendsTheProductsOfTheNormalizedFeatures) {
  const FeatureNormalizerParams params = ParamsOf(R"pb(
    type: MEAN_STDDEV
    quadratic: true
    mean_stddev_calibration {
      calibration { mean: 0 std_dev: 1 }
      calibration { mean: 1 std_dev: 1 }
    }
  )pb");
  std::vector<float> out;
  ASSERT_FALSE(FeatureNormalizer::Normalize(params, {2.0f, 4.0f}, &out).IsError());
  // The normalized features are 2 and (4 - 1) / 1 = 3, followed by 2 * 2, 3 * 2 and 3 * 3.
  // Products of the raw features would end in 16 instead of 9.
  EXPECT_EQ(out, (std::vector<float>{2.0f, 3.0f, 4.0f, 6.0f, 9.0f}));
}

TEST(FeatureNormalizerTest, CheckRequiresTheCalibrationOfTheType) {
  struct Case {
    const char* params;
    const char* message;  // prefix of the refusal
  };
  // The calibration block of the other type does not satisfy the requirement. The number in the
  // map messages counts from 0, so the empty second map is reported as 1.
  const Case cases[] = {
      {"", "Must specify log_odds_calibration params."},
      {"type: LOG_ODDS mean_stddev_calibration { }", "Must specify log_odds_calibration params."},
      {"type: MEAN_STDDEV", "Must specify mean_stddev_calibration params."},
      {"type: MEAN_STDDEV log_odds_calibration { }", "Must specify mean_stddev_calibration params."},
      {"log_odds_calibration { calibration { Calibration { raw_value: 0 calibrated_value: 0 } }"
       " calibration { } }",
       "log_odds_calibration 1: calibration map has no points"},
      {"log_odds_calibration { calibration { Calibration { raw_value: 2 calibrated_value: 0 }"
       " Calibration { raw_value: 1 calibrated_value: 0 } } }",
       "log_odds_calibration 0: calibration map is not sorted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const Status status = FeatureNormalizer::Check(ParamsOf(c.params));
    EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
    // With start position 0, rfind can match only at the front, so a result of 0 means that the
    // message begins with the expected text.
    EXPECT_EQ(std::string(status.Message()).rfind(c.message, 0), 0u) << status.Message();
  }
  // Only the calibration of the type is required; an empty list is a list.
  EXPECT_FALSE(FeatureNormalizer::Check(ParamsOf("log_odds_calibration { }")).IsError());
  EXPECT_FALSE(FeatureNormalizer::Check(ParamsOf("type: MEAN_STDDEV mean_stddev_calibration { }"))
                   .IsError());
}

TEST(FeatureNormalizerDeathTest, NullOutputIsFatal) {
  // Two features match the two maps, which leaves the null output as the sole reason to die.
  EXPECT_DEATH((void)FeatureNormalizer::Normalize(ParamsOf(kTwoMaps), {0.0f, 0.0f}, nullptr),
               "'norm_features' Must be non NULL");
}

}  // namespace
}  // namespace speech
