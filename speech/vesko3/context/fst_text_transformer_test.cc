#include "speech/vesko3/context/fst_text_transformer.h"

#include <algorithm>
#include <cmath>
#include <random>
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
    int32_t init_code = 0;      // Init's status; Transform runs only after OK
    bool missing_file = false;  // Init names a file that does not exist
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
      // Only the stored bit counts; the arcs are not inspected.
      {"sorted arcs without the sorted bit",
       {{"unsorted", fst_testing::Uint8RuleImage(LetterRule({}), false)}}, "a", 5, 0, {},
       INITIALIZATION_ERROR},
      {"missing file", {}, "a", 5, 0, {}, speech::FILE_NOT_FOUND, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FstTextTransformer transformer;
    Res init;
    if (c.missing_file) {
      Params params;
      params.MutableExtension(FstTextTransformerParams::id)->set_filename("missing.fsts");
      init = transformer.Init(params, {dir_});
    } else {
      init = Load(c.rules, &transformer);
    }
    ASSERT_EQ(init.code(), c.init_code) << init;
    if (!init.ok()) continue;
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

// A rule over the letters a-e: every letter copies itself at a small cost,
// some are rewritten to another letter or deleted; with insert set, a
// letter may be preceded by an inserted 'x' (through a second state, so no
// input-epsilon cycle).
StdVectorFst RandomRule(std::mt19937* rng, bool insert) {
  std::uniform_int_distribution<int> letter('a', 'e');
  std::uniform_real_distribution<float> cost(0.1f, 2.0f);
  StdVectorFst rule;
  rule.SetStart(rule.AddState());
  rule.SetFinal(0, StdArc::Weight::One());
  for (int c = 'a'; c <= 'e'; ++c) rule.AddArc(0, StdArc(c, c, 0.1f * cost(*rng), 0));
  for (int k = 0; k < 3; ++k) rule.AddArc(0, StdArc(letter(*rng), letter(*rng), cost(*rng), 0));
  rule.AddArc(0, StdArc(letter(*rng), 0, cost(*rng), 0));
  if (insert) {
    const int after = rule.AddState();
    rule.AddArc(0, StdArc(0, 'x', cost(*rng), after));
    for (int c = 'a'; c <= 'e'; ++c) rule.AddArc(after, StdArc(c, c, 0.1f * cost(*rng), 0));
  }
  nlp_fst::ArcSort(&rule, nlp_fst::StdILabelCompare());
  return rule;
}

StdVectorFst Linear(const std::string& text) {
  StdVectorFst fst;
  fst.SetStart(fst.AddState());
  for (const char c : text) {
    const int s = fst.AddState();
    const int label = static_cast<unsigned char>(c);
    fst.AddArc(s - 1, StdArc(label, label, StdArc::Weight::One(), s));
  }
  fst.SetFinal(fst.NumStates() - 1, StdArc::Weight::One());
  return fst;
}

// The output side of the eager cascade over text, without epsilons.
StdVectorFst Cascade(const std::vector<StdVectorFst>& rules, const std::string& text) {
  StdVectorFst current = Linear(text);
  for (const StdVectorFst& rule : rules) {
    StdVectorFst next;
    nlp_fst::Compose(current, rule, &next);
    current = next;
  }
  nlp_fst::Project(&current, nlp_fst::PROJECT_OUTPUT);
  nlp_fst::RmEpsilon(&current);
  return current;
}

// The costs of the n best distinct outputs, by OpenFst's ShortestPath, best
// first; the empty output dropped.
std::vector<float> BestCosts(const StdVectorFst& outputs, int n) {
  StdVectorFst best;
  nlp_fst::ShortestPath(outputs, &best, n, /*unique=*/true);
  // The result is a tree of paths from its start state.
  std::vector<float> costs;
  struct Item {
    int state;
    bool empty;
    float cost;
  };
  std::vector<Item> stack;
  if (best.Start() != nlp_fst::kNoStateId) stack.push_back({best.Start(), true, 0});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (best.Final(item.state) != StdArc::Weight::Zero() && !item.empty) {
      costs.push_back(item.cost + best.Final(item.state).Value());
    }
    for (nlp_fst::ArcIterator<StdVectorFst> aiter(best, item.state); !aiter.Done();
         aiter.Next()) {
      const StdArc& arc = aiter.Value();
      stack.push_back({arc.nextstate, item.empty && arc.olabel == 0,
                       item.cost + arc.weight.Value()});
    }
  }
  std::sort(costs.begin(), costs.end());
  return costs;
}

// The best cost of one output of the cascade.
float CostOf(const StdVectorFst& outputs, const std::string& text) {
  StdVectorFst paths;
  nlp_fst::Compose(outputs, Linear(text), &paths);
  return nlp_fst::ShortestDistance(paths).Value();
}

TEST_F(FstTextTransformerTest, RandomNamesMatchShortestPathOverTheEagerCascade) {
  std::mt19937 rng(41);
  constexpr float kTolerance = 1.0f / 1024;
  int compared = 0;
  for (int set = 0; set < 4; ++set) {
    SCOPED_TRACE(set);
    std::vector<StdVectorFst> rules;
    std::vector<std::pair<std::string, std::string>> images;
    for (int r = 0; r < 3; ++r) {
      rules.push_back(RandomRule(&rng, r == 1));
      images.emplace_back("r" + std::to_string(r), fst_testing::Uint8RuleImage(rules.back()));
    }
    FstTextTransformer transformer;
    ASSERT_TRUE(Load(images, &transformer).ok());
    std::uniform_int_distribution<int> letter('a', 'e'), length(1, 6), count(1, 8);
    for (int k = 0; k < 25; ++k) {
      std::string name;
      for (int i = length(rng); i > 0; --i) name.push_back(static_cast<char>(letter(rng)));
      const int n = count(rng);
      SCOPED_TRACE(name + " n=" + std::to_string(n));
      Results got;
      ASSERT_TRUE(transformer.Transform(name, n, &got).ok());
      const StdVectorFst outputs = Cascade(rules, name);
      // Equal costs may come as different strings (a letter deleted at one
      // place or another), so the costs are compared rank by rank, and each
      // string must be a distinct output of the cascade at its best cost.
      const std::vector<float> want = BestCosts(outputs, n);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const float cost = -std::log(got[i].second);
        EXPECT_NEAR(cost, want[i], kTolerance) << i;
        EXPECT_NEAR(cost, CostOf(outputs, got[i].first), kTolerance) << got[i].first;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(got[i].first, got[j].first);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 200);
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
