#include "speech/vesko3/context/fst_text_transformer.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/context/fst_text_transformer_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using Results = std::vector<std::pair<std::string, float>>;

// One final state: every letter copies itself, and the arcs given rewrite
// (input, output, cost).
StdVectorFst LetterRule(const std::vector<std::tuple<int, int, float>>& extra) {
  StdVectorFst rule;
  rule.SetStart(rule.AddState());
  rule.SetFinal(0, StdArc::Weight::One());
  for (int c = 'a'; c <= 'z'; ++c) rule.AddArc(0, StdArc(c, c, 0, 0));
  for (const auto& [in, out, cost] : extra) rule.AddArc(0, StdArc(in, out, cost, 0));
  nlp_fst::ArcSort(&rule, nlp_fst::StdILabelCompare());
  return rule;
}

class FstTextTransformerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fst_testing::MakeTempDir("transformer"); }

  // A transformer over an archive of the named rule images.
  Res Load(const std::vector<std::pair<std::string, std::string>>& images,
           FstTextTransformer* transformer) {
    const std::string name = "rules" + std::to_string(count_++) + ".fsts";
    EXPECT_TRUE(fst_testing::WriteFile(dir_ + "/" + name, fst_testing::FstSet(images)));
    Params params;
    params.MutableExtension(FstTextTransformerParams::id)->set_filename(name);
    return transformer->Init(params, {dir_});
  }

  std::string dir_;
  int count_ = 0;
};

TEST_F(FstTextTransformerTest, TransformTable) {
  const float ln2 = std::log(2.0f);
  const std::string a_to_b =
      fst_testing::Uint8RuleImage(LetterRule({{'a', 'b', ln2}}));
  const std::string b_to_c =
      fst_testing::Uint8RuleImage(LetterRule({{'b', 'c', ln2}}));
  // Deletes an 'x' (an output epsilon) at cost -1, better than keeping it.
  const std::string drop_x = fst_testing::Uint8RuleImage(LetterRule({{'x', 0, -1}}));
  StdVectorFst insert = LetterRule({});
  insert.AddArc(0, StdArc(0, 'z', 1, 0));  // an input-epsilon cycle
  nlp_fst::ArcSort(&insert, nlp_fst::StdILabelCompare());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rules;
    std::string text;
    int max_results;
    int32_t code;
    Results want;
  };
  const std::vector<Case> cases = {
      {"no rules", {}, "abc", 5, 0, {{"abc", 1.0f}}},
      {"no rules, a zero byte and byte 255", {}, std::string("a\0\xff", 3), 5, 0,
       {{"a\xff", 1.0f}}},
      {"no rules, empty text", {}, "", 5, 0, {}},
      {"one rule", {{"ab", a_to_b}}, "a", 5, 0, {{"a", 1.0f}, {"b", 0.5f}}},
      // a -> b -> c costs ln 2 twice.
      {"two rules add their costs", {{"ab", a_to_b}, {"bc", b_to_c}}, "a", 5, 0,
       {{"a", 1.0f}, {"b", 0.5f}, {"c", 0.25f}}},
      {"max_results 1", {{"ab", a_to_b}}, "a", 1, 0, {{"a", 1.0f}}},
      {"max_results 0", {{"ab", a_to_b}}, "a", 0, 0, {}},
      {"max_results -1", {{"ab", a_to_b}}, "a", -1, 0, {}},
      // The empty output is the best path; it uses up the only iteration.
      {"empty output skipped", {{"x", drop_x}}, "x", 1, 0, {}},
      {"after the empty output", {{"x", drop_x}}, "x", 2, 0, {{"x", 1.0f}}},
      {"text the rules reject", {{"ab", a_to_b}}, "A", 5, 0, {}},
      {"cyclic cascade", {{"insert", fst_testing::Uint8RuleImage(insert)}}, "a", 5,
       INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstTextTransformer transformer;
    ASSERT_TRUE(Load(c.rules, &transformer).ok());
    Results results = {{"kept", 0.5f}};
    const Res status = transformer.Transform(c.text, c.max_results, &results);
    EXPECT_EQ(status.code(), c.code) << status;
    ASSERT_GE(results.size(), 1u);
    EXPECT_EQ(results.front().first, "kept");
    results.erase(results.begin());
    ASSERT_EQ(results.size(), c.want.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].first, c.want[i].first) << i;
      EXPECT_NEAR(results[i].second, c.want[i].second, 1e-5) << i;
    }
  }
}

TEST_F(FstTextTransformerTest, InitFailures) {
  FstTextTransformer transformer;
  Params params;
  EXPECT_EQ(transformer.Init(params, {dir_}).Message(),
            std::string("Must supply FstTextTransformerParams"));
  params.MutableExtension(FstTextTransformerParams::id);
  EXPECT_EQ(transformer.Init(params, {dir_}).Message(),
            std::string("FstTextTransformerParams requires filename"));
  params.MutableExtension(FstTextTransformerParams::id)->set_filename("nope.fsts");
  EXPECT_EQ(transformer.Init(params, {dir_}).code(), speech::FILE_NOT_FOUND);

  const Res unsorted = Load(
      {{"unsorted", fst_testing::Uint8RuleImage(LetterRule({}), false)}}, &transformer);
  EXPECT_EQ(unsorted.code(), INITIALIZATION_ERROR);
  EXPECT_THAT(unsorted.Message(),
              ::testing::StartsWith("Rule FST 'unsorted' in '"));
  EXPECT_THAT(unsorted.Message(), ::testing::EndsWith("' is not input-label sorted"));
}

}  // namespace
}  // namespace vesko
