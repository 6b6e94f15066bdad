// FastConnectFst against OpenFst's recipe: Init + Connect of a text's
// composition with one rule (texts of 10 to 40 bytes, rules of 10^2 to 10^4
// arcs) against a VectorFst assignment and fst::Connect; and names per
// second through a cascade of 5 rules with FstTextTransformer::Transform
// against the per-rule ComposeFst, VectorFst, Connect recipe followed by
// ShortestPath(n, unique). The random rules of the cascade multiply their
// states, so its rows stay small.
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/context/fst_text_transformer.h"
#include "speech/vesko3/context/fst_text_transformer_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/fast_connect_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

// A rule of about arcs arcs over the letters: states form a ring, each
// letter copies itself at some states and is rewritten to another letter at
// others, at small costs; every state is final.
StdVectorFst Rule(int arcs, int seed) {
  std::mt19937 rng(seed);
  const int states = std::max(1, arcs / 26);
  StdVectorFst rule;
  for (int s = 0; s < states; ++s) rule.AddState();
  rule.SetStart(0);
  std::uniform_int_distribution<int> letter('a', 'z'), state(0, states - 1);
  std::uniform_real_distribution<float> cost(0, 1);
  for (int s = 0; s < states; ++s) {
    rule.SetFinal(s, cost(rng));
    for (int c = 'a'; c <= 'z'; ++c) {
      rule.AddArc(s, StdArc(c, c, 0.1f * cost(rng), state(rng)));
    }
    for (int k = 0; k < 4; ++k) {
      rule.AddArc(s, StdArc(letter(rng), letter(rng), cost(rng) + 1, state(rng)));
    }
  }
  nlp_fst::ArcSort(&rule, nlp_fst::StdILabelCompare());
  return rule;
}

StdVectorFst Text(int length, int seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  StdVectorFst text;
  text.SetStart(text.AddState());
  for (int i = 0; i < length; ++i) {
    const int c = letter(rng);
    text.AddState();
    text.AddArc(i, StdArc(c, c, StdArc::Weight::One(), i + 1));
  }
  text.SetFinal(length, StdArc::Weight::One());
  return text;
}

void BM_FastConnect(benchmark::State& state) {
  const StdVectorFst text = Text(state.range(0), 1);
  const StdVectorFst rule = Rule(state.range(1), 2);
  nlp_fst::FastConnectFst connect;
  for (auto _ : state) {
    const nlp_fst::ComposeFst<StdArc> composed(text, rule);
    connect.Init(composed);
    connect.Connect();
    StdVectorFst out(connect);
    benchmark::DoNotOptimize(out.NumStates());
  }
}
BENCHMARK(BM_FastConnect)
    ->ArgNames({"bytes", "rule_arcs"})
    ->ArgsProduct({{10, 40}, {100, 1000, 10000}});

void BM_VectorFstConnect(benchmark::State& state) {
  const StdVectorFst text = Text(state.range(0), 1);
  const StdVectorFst rule = Rule(state.range(1), 2);
  for (auto _ : state) {
    const nlp_fst::ComposeFst<StdArc> composed(text, rule);
    StdVectorFst out(composed);
    nlp_fst::Connect(&out);
    benchmark::DoNotOptimize(out.NumStates());
  }
}
BENCHMARK(BM_VectorFstConnect)
    ->ArgNames({"bytes", "rule_arcs"})
    ->ArgsProduct({{10, 40}, {100, 1000, 10000}});

constexpr int kRules = 5;

std::vector<std::string> Names() {
  std::vector<std::string> names;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> letter('a', 'z'), length(10, 40);
  for (int i = 0; i < 64; ++i) {
    std::string name;
    for (int k = length(rng); k > 0; --k) name.push_back(static_cast<char>(letter(rng)));
    names.push_back(name);
  }
  return names;
}

void BM_TransformerNames(benchmark::State& state) {
  const std::string dir = fst_testing::MakeTempDir("transformer_bench");
  std::vector<std::pair<std::string, std::string>> images;
  for (int r = 0; r < kRules; ++r) {
    images.emplace_back("r" + std::to_string(r),
                        fst_testing::Uint8RuleImage(Rule(state.range(0), 10 + r)));
  }
  CHECK(fst_testing::WriteFile(dir + "/rules.fsts", fst_testing::FstSet(images)));
  vesko::Params params;
  params.MutableExtension(vesko::FstTextTransformerParams::id)->set_filename("rules.fsts");
  vesko::FstTextTransformer transformer;
  CHECK(transformer.Init(params, {dir}).ok());
  const std::vector<std::string> names = Names();
  size_t i = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, float>> results;
    CHECK(transformer.Transform(names[i], 5, &results).ok());
    benchmark::DoNotOptimize(results.data());
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformerNames)->ArgName("rule_arcs")->Arg(30)->Arg(60)->Arg(100);

void BM_OpenFstRecipeNames(benchmark::State& state) {
  std::vector<StdVectorFst> rules;
  for (int r = 0; r < kRules; ++r) rules.push_back(Rule(state.range(0), 10 + r));
  const std::vector<std::string> names = Names();
  size_t i = 0;
  for (auto _ : state) {
    StdVectorFst current;
    current.SetStart(current.AddState());
    for (const char c : names[i]) {
      const int s = current.AddState();
      current.AddArc(s - 1, StdArc(c, c, StdArc::Weight::One(), s));
    }
    current.SetFinal(current.NumStates() - 1, StdArc::Weight::One());
    for (const StdVectorFst& rule : rules) {
      StdVectorFst next(nlp_fst::ComposeFst<StdArc>(current, rule));
      nlp_fst::Connect(&next);
      current = std::move(next);
    }
    StdVectorFst best;
    nlp_fst::ShortestPath(nlp_fst::ProjectFst<StdArc>(current, nlp_fst::PROJECT_OUTPUT),
                          &best, 5, /*unique=*/true);
    benchmark::DoNotOptimize(best.NumStates());
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenFstRecipeNames)->ArgName("rule_arcs")->Arg(30)->Arg(60)->Arg(100);

}  // namespace
