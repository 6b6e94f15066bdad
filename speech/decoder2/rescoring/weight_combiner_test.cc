/*
 * Checks the per-word cost arithmetic of the weight combiners, and the approximate float
 * comparison it is tested with, against small hand-computed tables. Model settings are written as
 * protobuf text, turned into a combiner through the real factory, and then probed with model
 * costs, a label status and a lattice cost. Combine and Invert are called directly where the raw
 * (index, cost) matters, and CombineWeights where its fallback to the lattice cost does. Costs
 * picked to be exact in binary are compared for equality; the others go through tolerant float
 * checks.
 */
#include "speech/decoder2/rescoring/weight_combiner.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/text_norm/approx_equal_float.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A field missing from the text stays unset, which is not the same as set to its default: an
// absent positive_biasing behaves differently from false. A parse error fails the test but does
// not stop it.
WeightCombinationParams P(const std::string& text) {
  WeightCombinationParams p;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &p)) << text;
  return p;
}

// An unknown method leaves the returned pointer null, and callers dereference it at once, so pass
// only methods the factory accepts.
std::unique_ptr<WeightCombiner> Make(int method,
                                     const std::vector<std::string>& texts) {
  std::vector<std::string> ids;
  std::vector<WeightCombinationParams> params;
  for (const std::string& t : texts) {
    ids.push_back("m" + std::to_string(ids.size()));
    params.push_back(P(t));
  }
  std::unique_ptr<WeightCombiner> combiner;
  EXPECT_TRUE(CreateWeightCombiner(ids, params, method, &combiner).ok());
  return combiner;
}

TEST(ApproxEqualFloatTest, Cases) {
  // tiny is 2^-19, so tiny and -tiny lie about 3.8e-6 apart and count as equal, while 0 and 1e-5
  // do not. For large values the tolerance grows with magnitude: at 1e6 a gap of 1 is accepted and
  // a gap of 8 is not.
  const float tiny = 1.0f / (1 << 19);
  const struct {
    float a, b;
    bool equal;
  } cases[] = {
      {1.0f, 1.0f, true},          {kInf, kInf, true},
      {kInf, 1e30f, false},        {kNaN, kNaN, false},
      {tiny, -tiny, true},         {1.0f, 1.0f + 1e-6f, true},
      {1.0f, 1.0001f, false},      {1e6f, 1e6f + 1.0f, true},
      {1e6f, 1e6f + 8.0f, false},  {0.0f, 1e-5f, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesko::ApproxEqualFloat(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(WeightCombinerTest, InitAndFactoryErrors) {
  std::unique_ptr<WeightCombiner> combiner;
  speech::Status s = CreateWeightCombiner({"a", "b", "c"}, {P(""), P("")}, MIN,
                                          &combiner);
  EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(s.Message(),
               "different number of identifiers and weight params 3 vs 2");
  // Two empty lists agree in length, so this reaches the separate check for having no models.
  s = CreateWeightCombiner({}, {}, SUM, &combiner);
  EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(s.Message(), "invalid number of identifiers.");

  // An ASSERT, because the pointer comparison below means something only if a combiner was created
  // here.
  ASSERT_TRUE(CreateWeightCombiner({"a"}, {P("")}, MAX_THEN_MIN, &combiner).ok());
  WeightCombiner* before = combiner.get();
  s = CreateWeightCombiner({"a"}, {P("")}, 7, &combiner);
  EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(s.Message(), "Unimplemented WeightMixingMethod ");
  EXPECT_EQ(combiner.get(), before);  // unchanged on error
}

TEST(WeightCombinerTest, InvertibleOnlyWithLatticeScalesAndPlainMixing) {
  // An unset lattice scale acts as 0, which erases the lattice cost from the result. The sum also
  // loses invertibility once a bias or mixing method is set, even positive_biasing: false, since a
  // revert hides one term of the sum; the MIN and MAX_THEN_MIN rows keep it.
  const struct {
    int method;
    const char* params;
    bool invertible;
  } cases[] = {
      {SUM, "", false},
      {SUM, "lattice_lm_scale: 0.5", true},
      {SUM, "lattice_lm_scale: 0.5 positive_biasing: false", false},
      {SUM, "lattice_lm_scale: 0.5 lm_mixing_method: LM_MIXING_METHOD_MAX",
       false},
      {MIN, "", false},
      {MIN, "lattice_lm_scale: 0.5 lm_mixing_method: LM_MIXING_METHOD_MIN",
       true},
      {MAX_THEN_MIN, "lattice_lm_scale: 0.5 positive_biasing: true", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.method, {c.params})->IsInvertible(), c.invertible)
        << c.method << " " << c.params;
  }
}

// One model, minimum combiner: (params, model cost, label status, lattice
// cost) -> (index, cost) of CombineWeights.
TEST(WeightCombinerTest, CombineOneModel) {
  // Worked rows: scales 0.5 and 2 give 0.5 * 4 + 2 * 1.5 = 5. Label status 2 with OOV
  // interpolation gives 0.01 * 100 + 0.99 * 1 = 1.99, while status 1 keeps the plain scales. Local
  // normalization maps x to log(1 + e^x), so 0 becomes log 2. Rows that revert expect index -1,
  // because CombineWeights reports a result equal to the lattice cost as no model applied.
  const struct {
    const char* params;
    float weight;
    int status;
    float lattice;
    int32_t index;
    float cost;
  } cases[] = {
      {"", 3.0f, 0, 5.0f, 0, 3.0f},                 // model cost replaces
      {"", 5.0f + 1e-6f, 0, 5.0f, -1, 5.0f},        // approximately equal
      {"", kNoWeight, 0, 5.0f, -1, 5.0f},           // no value
      {"lm_mixing_method: LM_MIXING_METHOD_MIN", 7.0f, 0, 5.0f, -1, 5.0f},
      {"lm_mixing_method: LM_MIXING_METHOD_MIN", 3.0f, 0, 5.0f, 0, 3.0f},
      {"lm_mixing_method: LM_MIXING_METHOD_MAX", 3.0f, 0, 5.0f, -1, 5.0f},
      {"positive_biasing: true", 7.0f, 0, 5.0f, -1, 5.0f},
      {"positive_biasing: true", 3.0f, 0, 5.0f, 0, 3.0f},
      {"positive_biasing: false", 3.0f, 0, 5.0f, -1, 5.0f},
      {"positive_biasing: false", 7.0f, 0, 5.0f, 0, 7.0f},
      // Absent positive_biasing never reverts by itself.
      {"", 7.0f, 0, 5.0f, 0, 7.0f},
      {"min_rescoring_weight: 2.0", 1.5f, 0, 5.0f, 0, 2.0f},
      // The bound applies before the revert test.
      {"min_rescoring_weight: 6.0 lm_mixing_method: LM_MIXING_METHOD_MIN",
       1.5f, 0, 5.0f, -1, 5.0f},
      {"lattice_lm_scale: 0.5 rescore_lm_scale: 2", 1.5f, 0, 4.0f, 0, 5.0f},
      {"use_oov_interpolation_scale: true", 1.0f, 2, 100.0f, 0,
       0.01f * 100.0f + 0.99f * 1.0f},
      {"use_oov_interpolation_scale: true", 1.0f, 1, 100.0f, 0, 1.0f},
      {"use_oov_interpolation_scale: false", 1.0f, 2, 100.0f, 0, 1.0f},
      {"local_normalization: true", 0.0f, 0, 5.0f, 0, std::log(2.0f)},
  };
  for (const auto& c : cases) {
    // With one model the minimum has nothing to choose between, so each row isolates the scaling,
    // bounding and reverting of a single cost.
    auto combiner = Make(MIN, {c.params});
    RescoringWeights w = {c.weight};
    const IndexedCost r = combiner->CombineWeights(w, c.status, c.lattice);
    EXPECT_EQ(r.first, c.index) << c.params << " w=" << c.weight;
    EXPECT_FLOAT_EQ(r.second, c.cost) << c.params << " w=" << c.weight;
  }
}

TEST(WeightCombinerTest, WrongLengthKeepsTheLatticeCost) {
  auto combiner = Make(MIN, {"", ""});
  EXPECT_THAT(combiner->CombineWeights({1.0f}, 0, 5.0f), Pair(-1, 5.0f));
  // Too many costs are refused like too few; nothing is truncated to the first two.
  EXPECT_EQ(combiner->CombinedWeight({1.0f, 2.0f, 3.0f}, 0, 5.0f), 5.0f);
}

TEST(WeightCombinerTest, CombineEachUsesOneFusedMultiplyAdd) {
  // The rescore product is rounded first, then the lattice product is added with a single
  // rounding. ElementsAre compares exactly, so a separately rounded multiply and add could differ
  // in the last bit and fail.
  auto combiner = Make(SUM, {"lattice_lm_scale: 0.1 rescore_lm_scale: 0.7"});
  RescoringWeights out;
  combiner->CombineEach({3.3f}, 0, &out, 1.9f);
  EXPECT_THAT(out, ElementsAre(std::fma(0.1f, 1.9f, 0.7f * 3.3f)));
}

TEST(WeightCombinerTest, SumWithAMissingModel) {
  auto combiner =
      Make(SUM, {"lattice_lm_scale: 0.5", "lattice_lm_scale: 0.25 rescore_lm_scale: 2"});
  // First: 0.5 * 4 + 1 * 3 = 5; second none: (0.25 + 2) * 4 = 9.
  EXPECT_THAT(combiner->CombineWeights({3.0f, kNoWeight}, 0, 4.0f),
              Pair(-2, 14.0f));
  // With no value at all the per-model substitutes are not summed, which would give 6 + 9 = 15;
  // the lattice cost stays.
  EXPECT_THAT(combiner->CombineWeights({kNoWeight, kNoWeight}, 0, 4.0f),
              Pair(-1, 4.0f));
}

TEST(WeightCombinerTest, SumInverse) {
  auto combiner =
      Make(SUM, {"lattice_lm_scale: 0.5", "lattice_lm_scale: 0.25 rescore_lm_scale: 2"});
  // Combined is (0.5 * 4 + 3) + (0.25 * 4 + 2 * 1) = 8. The inverse takes off the model parts and
  // divides by the summed lattice scales: (8 - 3 - 2) / 0.75 = 4.
  const RescoringWeights w = {3.0f, 1.0f};
  const float combined = combiner->Combine(w, 0, 4.0f).second;
  EXPECT_THAT(combiner->Invert(w, 0, combined), Pair(-2, 4.0f));
  EXPECT_THAT(combiner->Invert({kNoWeight, kNoWeight}, 0, 9.0f), Pair(-1, 9.0f));
  // Every lattice scale 0: d stays 0 and b is not divided.
  auto zero = Make(SUM, {"", "rescore_lm_scale: 2"});
  // 10 - 3 - 2 * 1 = 5 comes back as it is.
  EXPECT_THAT(zero->Invert({3.0f, 1.0f}, 0, 10.0f), Pair(-2, 5.0f));
}

TEST(WeightCombinerTest, MinCombineAndInverse) {
  auto combiner = Make(MIN, {"lattice_lm_scale: 0.5", "lattice_lm_scale: 0.5"});
  // Combined: 0.5*4 + w.
  EXPECT_THAT(combiner->Combine({3.0f, 1.0f}, 0, 4.0f), Pair(1, 3.0f));
  // On a tie the lower index wins.
  EXPECT_THAT(combiner->Combine({1.0f, 1.0f}, 0, 4.0f), Pair(0, 3.0f));
  // Plain Combine passes kNoWeight through with index 0, so the index alone does not prove that a
  // model had a value; CombineWeights is what turns this into the lattice cost.
  EXPECT_THAT(combiner->Combine({kNoWeight, kNoWeight}, 0, 4.0f),
              Pair(0, kNoWeight));
  EXPECT_THAT(combiner->CombineWeights({kNoWeight, kNoWeight}, 0, 4.0f),
              Pair(-1, 4.0f));
  // Inverse per model: (C - w) / 0.5; the largest valid one wins.
  EXPECT_THAT(combiner->Invert({3.0f, 1.0f}, 0, 5.0f), Pair(1, 8.0f));
  // A model without value must not win in either position, hence both orders; the other gives (5 -
  // 3) / 0.5 = 4.
  EXPECT_THAT(combiner->Invert({kNoWeight, 3.0f}, 0, 5.0f), Pair(1, 4.0f));
  EXPECT_THAT(combiner->Invert({3.0f, kNoWeight}, 0, 5.0f), Pair(0, 4.0f));
  // With no valid inverse the index is the last model, not the first as in Combine, and the cost
  // is kNoWeight.
  EXPECT_THAT(combiner->Invert({kNoWeight, kNoWeight}, 0, 5.0f),
              Pair(1, kNoWeight));
}

TEST(WeightCombinerTest, InvertEachUndoesNormalizationAndReverts) {
  auto combiner = Make(MIN, {"lattice_lm_scale: 0.5 local_normalization: true",
                             "lattice_lm_scale: 0.5 positive_biasing: true"});
  RescoringWeights out;
  const float c = 2.0f;
  // Model 0 first undoes log(1 + e^x), then its own cost and scale: (log(e^2 - 1) - 1) / 0.5,
  // about 1.71. Model 1 gives (2 - 1) / 0.5 = 2.
  combiner->InvertEach({1.0f, 1.0f}, 0, &out, c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], (std::log(std::exp(c) - 1.0f) - 1.0f) / 0.5f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);  // x == C: no revert
  // For a combined cost of -1, e^-1 - 1 is negative and has no logarithm, so model 0 hands the
  // cost back unchanged.
  combiner->InvertEach({1.0f, 3.0f}, 0, &out, -1.0f);
  EXPECT_FLOAT_EQ(out[0], -1.0f);  // C <= 0 under normalization
  // x = (-1 - 3) / 0.5 = -8 < C: positive biasing keeps C.
  EXPECT_FLOAT_EQ(out[1], -1.0f);
}

TEST(WeightCombinerTest, MaxThenMinPrefersRaisingModels) {
  // Models 0 and 1 may only raise the cost, one through its bias and the other through its mixing
  // method; model 2 is consulted only when neither has a value.
  auto combiner = Make(MAX_THEN_MIN, {"positive_biasing: false",
                                      "lm_mixing_method: LM_MIXING_METHOD_MAX",
                                      ""});
  // Raising models with values above the lattice cost: the largest wins.
  EXPECT_THAT(combiner->Combine({6.0f, 8.0f, 1.0f}, 0, 5.0f), Pair(1, 8.0f));
  // Raising models revert to the lattice cost, which still counts as theirs.
  EXPECT_THAT(combiner->Combine({2.0f, kNoWeight, 1.0f}, 0, 5.0f),
              Pair(0, 5.0f));
  // No raising value: the smallest lowering value.
  EXPECT_THAT(combiner->Combine({kNoWeight, kNoWeight, 1.0f}, 0, 5.0f),
              Pair(2, 1.0f));
  // Unlike the minimum combiner, Combine itself falls back to the lattice cost here.
  EXPECT_THAT(combiner->Combine({kNoWeight, kNoWeight, kNoWeight}, 0, 5.0f),
              Pair(-1, 5.0f));
  // Inverse mirrors: the smallest raising value, else the largest lowering.
  auto inv = Make(MAX_THEN_MIN, {"lattice_lm_scale: 1 lm_mixing_method: LM_MIXING_METHOD_MAX",
                                 "lattice_lm_scale: 1 lm_mixing_method: LM_MIXING_METHOD_MAX",
                                 "lattice_lm_scale: 1", "lattice_lm_scale: 1"});
  // The raising models give 10 - 1 = 9 and 10 - 2 = 8. The smaller is right because, at equal
  // scales, the model with the larger cost decided the maximum: 8 + 2 = 10 beats 8 + 1 = 9.
  EXPECT_THAT(inv->Invert({1.0f, 2.0f, 0.0f, 0.0f}, 0, 10.0f), Pair(1, 8.0f));
  // Now only lowering models have values: 10 - 4 = 6 and 10 - 1 = 9, and the larger belongs to the
  // model that gave the minimum.
  EXPECT_THAT(inv->Invert({kNoWeight, kNoWeight, 4.0f, 1.0f}, 0, 10.0f),
              Pair(3, 9.0f));
}

}  // namespace
}  // namespace speech_decoder
