/*
 * Tests the history extractor, the two stabilizer models and the configuration check, separately
 * and chained as ComputeFeatures followed by Stabilize. Small helpers build alignments, measures
 * and configurations from literals. Where one extractor serves several calls, each expected count
 * builds on the calls before it, so steps cannot be reordered or removed without recomputing the
 * later ones.
 */
#include "speech/decoder/stabilizer/stabilizer.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace speech {
namespace {

struct Word {
  std::string text;
  int32_t end;
  int32_t olabel = 0;  // 0: a label of its own
};

// Lays the words end to end: each segment starts where the previous one ended, so a Word gives
// only its end frame.
Alignment MakeAlignment(const std::vector<Word>& words, float frame_duration = 0.01f) {
  Alignment alignment;
  alignment.frame_duration = frame_duration;
  int32_t start = 0;
  int32_t label = 1;
  for (const Word& w : words) {
    Segment segment;
    segment.start = start;
    segment.end = w.end;
    // The counter advances only for words without a label of their own, so in {"<s>" with 100,
    // "hey"} the word "hey" gets label 1.
    segment.olabel = w.olabel != 0 ? w.olabel : label++;
    segment.olabel_str = w.text;
    alignment.AddSegment(segment);
    start = w.end;
  }
  return alignment;
}

// Also checks that each measure carries exactly one feature. It uses EXPECT because ASSERT needs a
// function returning void.
std::vector<double> HistorySeconds(const std::vector<StabilityMeasure>& measures) {
  std::vector<double> seconds;
  for (const StabilityMeasure& m : measures) {
    EXPECT_EQ(m.feature_size(), 1);
    EXPECT_EQ(m.feature(0).type(), StabilityFeature::HISTORY_SECONDS);
    seconds.push_back(m.feature(0).value());
  }
  return seconds;
}

// Sets no text or segment fields; the scoring reads only the feature.
StabilityMeasure MeasureWithSeconds(double seconds) {
  StabilityMeasure measure;
  StabilityFeature* feature = measure.add_feature();
  feature->set_type(StabilityFeature::HISTORY_SECONDS);
  feature->set_value(seconds);
  return measure;
}

// Keeps the order and any duplicate indices of the list, which the tests of rejected
// configurations rely on.
StabilizerConfig Config(StabilizerConfig::StabilizerType type,
                        const std::vector<std::pair<int, double>>& parameters) {
  StabilizerConfig config;
  config.set_stabilizer_type(type);
  for (const auto& [index, value] : parameters) {
    StabilityParameter* p = config.add_stability_parameter();
    p->set_feature_type_index(index);
    p->set_parameter(value);
  }
  return config;
}

TEST(HistoryStabilizationTest, SuccessivePartialsWithTheDefaultModel) {
  struct Step {
    const char* what;
    std::vector<Word> words;
    std::vector<int> counts;
    // When left empty, the values are not compared for that step, only the number of results.
    std::vector<double> stabilities;  // default model, to three places
  };
  // The counts follow the end frames 50, 80, 100, 110, 40 and 0. From 80 to 100 "dog" replaces
  // "cat", so "the" goes from 30 to 50 while " sat" restarts at 0 although its text is the same.
  // From 110 to 40 every count loses 70. In the second step 0.3 s gives 1 / (1 + exp(-0.461)),
  // about 0.613.
  const std::vector<Step> steps = {
      {"first partial", {{"the", 50}, {"cat", 50}}, {0, 0}, {0.157, 0.157}},
      {"a word added", {{"the", 20}, {"cat", 50}, {"sat", 80}}, {30, 30, 0},
       {0.613, 0.613, 0.157}},
      {"second word changed", {{"the", 20}, {"dog", 50}, {"sat", 100}}, {50, 0, 0}, {}},
      {"identical partial", {{"the", 20}, {"dog", 50}, {"sat", 110}}, {60, 10, 10}, {}},
      // The frame count restarted (decoder reset) but the history was kept.
      {"lower end frame", {{"the", 10}, {"dog", 20}, {"sat", 40}}, {-10, -60, -60}, {}},
      {"empty alignment", {}, {}, {}},
  };
  // One extractor runs through all steps, since the history is what is being tested.
  HistoryStabilization extractor;
  const Stabilizer stabilizer;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<StabilityMeasure> measures(2);  // replaced, not appended to
    extractor.ComputeFeatures(0, MakeAlignment(step.words), {}, &measures);
    ASSERT_EQ(measures.size(), step.words.size());
    EXPECT_EQ(extractor.history_counts(), step.counts);
    std::vector<double> seconds = HistorySeconds(measures);
    for (size_t k = 0; k < seconds.size(); ++k) {
      // Repeats the extractor's float multiplication, so exact equality holds.
      EXPECT_EQ(seconds[k], static_cast<float>(step.counts[k]) * 0.01f) << k;
      EXPECT_EQ(measures[k].spoken_part(), (k == 0 ? "" : " ") + step.words[k].text);
      EXPECT_EQ(measures[k].segment_index(), static_cast<int>(k));
      // MakeAlignment numbers labels from 1 and nothing is excluded here, hence k + 1.
      EXPECT_EQ(measures[k].segment_olabel(), static_cast<int>(k + 1));
    }
    // Old contents must disappear, not be appended to.
    std::vector<std::string> parts = {"stale"};
    std::vector<double> stabilities = {2.0};
    stabilizer.Stabilize(measures, &parts, &stabilities);
    ASSERT_EQ(parts.size(), measures.size());
    ASSERT_EQ(stabilities.size(), measures.size());
    for (size_t k = 0; k < step.stabilities.size(); ++k) {
      EXPECT_NEAR(stabilities[k], step.stabilities[k], 5e-4) << k;
      EXPECT_EQ(parts[k], measures[k].spoken_part());
    }
  }
  // The last step has no segments, which leaves the end frame at 0 and an empty word history.
  EXPECT_EQ(extractor.last_frame(), 0);
  EXPECT_TRUE(extractor.history_parts().empty());
}

TEST(HistoryStabilizationTest, ExcludedLabelsAndFrameDuration) {
  HistoryStabilization extractor;
  std::vector<StabilityMeasure> measures;
  const std::set<int64_t> excluded = {100, 101};
  // Only positions 1 and 3 become parts, which is why the segment indices below are not 0 and 1.
  const std::vector<Word> words = {{"<s>", 5, 100}, {"hey", 20}, {"</s>", 25, 101}, {"you", 30}};
  // frame_duration 0 counts 0.01 s per frame.
  extractor.ComputeFeatures(0, MakeAlignment(words, 0), excluded, &measures);
  // The same end frame again means no elapsed frames, so the seconds stay 0 although the words are
  // unchanged.
  extractor.ComputeFeatures(0, MakeAlignment(words, 0), excluded, &measures);
  ASSERT_EQ(measures.size(), 2u);
  EXPECT_EQ(measures[0].spoken_part(), "hey");
  EXPECT_EQ(measures[0].segment_index(), 1);
  EXPECT_EQ(measures[1].spoken_part(), " you");
  EXPECT_EQ(measures[1].segment_index(), 3);
  EXPECT_EQ(HistorySeconds(measures), (std::vector<double>{0, 0}));

  std::vector<Word> later = words;
  // The end frame moves from 30 to 55, adding 25 frames to both words, even though only the last
  // one grew.
  later.back().end = 55;
  extractor.ComputeFeatures(0, MakeAlignment(later, 0), excluded, &measures);
  EXPECT_EQ(HistorySeconds(measures), (std::vector<double>{25 * 0.01f, 25 * 0.01f}));
  later.back().end = 60;
  // The count is 25 + 5 = 30 frames, and the new duration applies to all of them, not just to the
  // last 5.
  extractor.ComputeFeatures(0, MakeAlignment(later, 0.03f), excluded, &measures);
  EXPECT_EQ(HistorySeconds(measures), (std::vector<double>{30 * 0.03f, 30 * 0.03f}));

  extractor.Reset();
  EXPECT_TRUE(extractor.history_counts().empty());
  EXPECT_EQ(extractor.last_frame(), 0);
  // The same words would have kept their 30 frames without Reset; now they start again from 0.
  extractor.ComputeFeatures(0, MakeAlignment(later), excluded, &measures);
  EXPECT_EQ(HistorySeconds(measures), (std::vector<double>{0, 0}));
}

TEST(StabilizerTest, ModelsTable) {
  struct Case {
    const char* what;
    Stabilizer stabilizer;
    double seconds;
    double stability;
  };
  // Index 10 is HISTORY_SECONDS, as the default model's indices below confirm.
  const StabilizerConfig threshold = Config(StabilizerConfig::THRESHOLD, {{10, 0.5}});
  // With the bias alone the scores are 0.5 and -0.5 whatever the time, giving 1 / (1 + e). With no
  // weights both are 0, giving 0.5.
  const std::vector<Case> cases = {
      {"default, unchanged for 1 s", Stabilizer(), 1.0, 0.996},
      {"default, 0.235 s", Stabilizer(), 0.235, 0.5},
      {"default, new word", Stabilizer(), 0.0, 0.157},
      {"threshold reached", Stabilizer(threshold), 0.5, 0.99},
      {"threshold just missed", Stabilizer(threshold), 0.49, 0.01},
      {"bias only", Stabilizer(Config(StabilizerConfig::MAXENT, {{0, 0.5}})), 3.0,
       1 / (1 + std::exp(1.0))},
      {"no weights", Stabilizer(Config(StabilizerConfig::MAXENT, {})), 3.0, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    std::vector<double> stabilities;
    c.stabilizer.Stabilize({MeasureWithSeconds(c.seconds)}, &parts, &stabilities);
    ASSERT_EQ(stabilities.size(), 1u);
    EXPECT_NEAR(stabilities[0], c.stability, 1e-3) << c.what;
  }
  // The default weights, exactly.
  const Stabilizer default_model;
  EXPECT_EQ(default_model.type(), StabilizerConfig::MAXENT);
  EXPECT_EQ(default_model.indices(), (std::vector<int>{0, 10}));
  EXPECT_EQ(default_model.parameters(),
            (std::vector<double>{0.8396593928337097, -3.567618876695633}));
  // The bias is a float value widened to double, so holding it in single precision would not alter
  // it.
  EXPECT_EQ(default_model.parameters()[0], static_cast<double>(0.8396594f));
}

TEST(StabilizerTest, ThresholdAtExactlyHalfASecondOfFrames) {
  const Stabilizer stabilizer(Config(StabilizerConfig::THRESHOLD, {{10, 0.5}}));
  // The first partial ends at frame 10, so these ends give 50 and 49 unchanged frames. Fifty must
  // reach the threshold exactly, which depends on the seconds being computed in float.
  for (const auto& [end, expected] : std::vector<std::pair<int, double>>{{60, 0.99}, {59, 0.01}}) {
    HistoryStabilization extractor;
    std::vector<StabilityMeasure> measures;
    extractor.ComputeFeatures(0, MakeAlignment({{"a", 10}}), {}, &measures);
    extractor.ComputeFeatures(0, MakeAlignment({{"a", end}}), {}, &measures);
    std::vector<std::string> parts;
    std::vector<double> stabilities;
    stabilizer.Stabilize(measures, &parts, &stabilities);
    EXPECT_EQ(stabilities, std::vector<double>{expected}) << end;
  }
}

TEST(StabilizerTest, ConfigurationCheckTable) {
  const std::string deprecated =
      "The HISTORY_FRAMES feature has been deprecated in favor of HISTORY_SECONDS.";
  struct Case {
    const char* what;
    StabilizerConfig config;
    std::string message;  // empty: accepted
  };
  // A default-constructed configuration is of type THRESHOLD, so it fails for want of a parameter,
  // while MAXENT accepts an empty list. Index 0 is likewise refused as a threshold but accepted as
  // the MAXENT bias.
  const std::vector<Case> cases = {
      {"threshold without a parameter", StabilizerConfig(),
       "Check failed: indices_.size() == 1 (0 vs. 1)"},
      {"threshold with two parameters", Config(StabilizerConfig::THRESHOLD, {{10, 1}, {10, 2}}),
       "Check failed: indices_.size() == 1 (2 vs. 1)"},
      {"threshold on the bias index", Config(StabilizerConfig::THRESHOLD, {{0, 0.5}}),
       "Unable to find feature of type: 0"},
      {"threshold on history frames", Config(StabilizerConfig::THRESHOLD, {{7, 0.5}}), deprecated},
      {"threshold on another feature", Config(StabilizerConfig::THRESHOLD, {{3, 0.5}}),
       "Unable to find feature of type: 3"},
      {"threshold on history seconds", Config(StabilizerConfig::THRESHOLD, {{10, 0.5}}), ""},
      {"maxent default indices", Config(StabilizerConfig::MAXENT, {{0, 1}, {10, -2}}), ""},
      {"maxent without weights", Config(StabilizerConfig::MAXENT, {}), ""},
      {"maxent on history frames", Config(StabilizerConfig::MAXENT, {{0, 1}, {7, -2}}),
       deprecated},
      {"maxent on another feature", Config(StabilizerConfig::MAXENT, {{10, 1}, {9, -2}}),
       "Unable to find feature of type: 9"},
  };
  for (const Case& c : cases) {
    Res status = CheckStabilizerConfig(c.config);
    if (c.message.empty()) {
      EXPECT_FALSE(status.IsError()) << c.what << ": " << status.Message();
    } else {
      EXPECT_EQ(status.code(), vesko::INITIALIZATION_ERROR) << c.what;
      EXPECT_EQ(status.Message(), c.message) << c.what;
    }
  }
  EXPECT_FALSE(Stabilizer().CheckConfig().IsError());
}

TEST(StabilizerDeathTest, StabilizeNeedsACheckedConfigurationAndItsFeature) {
  std::vector<std::string> parts;
  std::vector<double> stabilities;
  // Construction succeeds; the process dies only when Stabilize checks the configuration.
  const Stabilizer bad(Config(StabilizerConfig::MAXENT, {{0, 1}, {7, -2}}));
  EXPECT_DEATH(bad.Stabilize({MeasureWithSeconds(1)}, &parts, &stabilities),
               "HISTORY_FRAMES feature has been deprecated");
  const Stabilizer good;
  // The configuration is valid and the bias needs no feature, so the failure comes from looking up
  // type 10 in an empty measure.
  EXPECT_DEATH(good.Stabilize({StabilityMeasure()}, &parts, &stabilities),
               "Unable to find feature of type: 10");
}

}  // namespace
}  // namespace speech
