// FastConnectFst against OpenFst's recipe, and the FST text transformer
// against the OpenFst cascade.
//
// BM_FastConnect (ComposeFst with the transformer's cache options, Init,
// Connect) against BM_VectorFstConnect (ComposeFst, VectorFst assignment,
// fst::Connect) on the same compositions: texts of 10 to 40 bytes, rules of
// 10^2 to 10^4 arcs. BM_FastConnectToVectorFst adds the VectorFst copy that
// the transformer makes after each rule, and BM_ExpandOnly only walks the
// composition's states and arcs once, which is the floor both sides share.
//
// BM_TransformerNames (FstTextTransformer::Transform through 5 rules)
// against BM_OpenFstRecipeNames (per rule ComposeFst, VectorFst, Connect;
// then ShortestPath(n, unique)). The random rules of the cascade multiply
// their states, so its rows stay small.
//
// After the runs the ratios of each pair are printed, row by row, from the
// best CPU time of each row's repetitions (run with, for instance,
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/output.h"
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

nlp_fst::CacheOptions NoCache() {
  nlp_fst::CacheOptions cache;
  cache.gc_limit = 0;
  return cache;
}

void BM_FastConnect(benchmark::State& state) {
  const StdVectorFst text = Text(state.range(0), 1);
  const StdVectorFst rule = Rule(state.range(1), 2);
  nlp_fst::FastConnectFst connect;
  for (auto _ : state) {
    const nlp_fst::ComposeFst<StdArc> composed(text, rule, NoCache());
    connect.Init(composed);
    connect.Connect();
    benchmark::DoNotOptimize(connect.NumStates());
  }
  state.counters["states"] = connect.NumStates();
}

void BM_FastConnectToVectorFst(benchmark::State& state) {
  const StdVectorFst text = Text(state.range(0), 1);
  const StdVectorFst rule = Rule(state.range(1), 2);
  nlp_fst::FastConnectFst connect;
  StdVectorFst out;
  for (auto _ : state) {
    const nlp_fst::ComposeFst<StdArc> composed(text, rule, NoCache());
    connect.Init(composed);
    connect.Connect();
    out = connect;
    benchmark::DoNotOptimize(out.NumStates());
  }
}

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

void BM_ExpandOnly(benchmark::State& state) {
  const StdVectorFst text = Text(state.range(0), 1);
  const StdVectorFst rule = Rule(state.range(1), 2);
  size_t arcs = 0;
  for (auto _ : state) {
    const nlp_fst::ComposeFst<StdArc> composed(text, rule, NoCache());
    arcs = 0;
    for (nlp_fst::StateIterator<nlp_fst::Fst<StdArc>> siter(composed); !siter.Done();
         siter.Next()) {
      for (nlp_fst::ArcIterator<nlp_fst::Fst<StdArc>> aiter(composed, siter.Value());
           !aiter.Done(); aiter.Next()) {
        ++arcs;
      }
    }
    benchmark::DoNotOptimize(arcs);
  }
  state.counters["composed_arcs"] = arcs;
}

void TextsByRules(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "rule_arcs"})->ArgsProduct({{10, 40}, {100, 1000, 10000}});
}

BENCHMARK(BM_FastConnect)->Apply(TextsByRules);
BENCHMARK(BM_FastConnectToVectorFst)->Apply(TextsByRules);
BENCHMARK(BM_VectorFstConnect)->Apply(TextsByRules);
BENCHMARK(BM_ExpandOnly)->Apply(TextsByRules);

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
    nlp_fst::ShortestPath(nlp_fst::ProjectFst<StdArc>(current, nlp_fst::ProjectType::OUTPUT),
                          &best, 5, /*unique=*/true);
    benchmark::DoNotOptimize(best.NumStates());
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenFstRecipeNames)->ArgName("rule_arcs")->Arg(30)->Arg(60)->Arg(100);

// Keeps each row's CPU time per iteration, the best of its repetitions (the
// least disturbed by other load on the machine), for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double time = run.GetAdjustedCPUTime();
        const auto [it, inserted] = times_.emplace(run.benchmark_name(), time);
        if (!inserted) it->second = std::min(it->second, time);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // For every row of `slow` with a row of the same arguments in `fast`.
  void PrintRatios(const std::string& slow, const std::string& fast) const {
    for (const auto& [name, time] : times_) {
      if (name.rfind(slow + "/", 0) != 0) continue;
      const std::string args = name.substr(slow.size());
      const auto other = times_.find(fast + args);
      if (other == times_.end() || other->second <= 0) continue;
      std::printf("%s / %s%s: %.2fx\n", slow.c_str(), fast.c_str(), args.c_str(),
                  time / other->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter(bench::ConsoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSpeed-ups (time of the OpenFst side over time of ours):\n");
  reporter.PrintRatios("BM_VectorFstConnect", "BM_FastConnect");
  reporter.PrintRatios("BM_VectorFstConnect", "BM_FastConnectToVectorFst");
  reporter.PrintRatios("BM_OpenFstRecipeNames", "BM_TransformerNames");
  std::printf("\nWhere the time goes (expanding the composition alone over each side):\n");
  reporter.PrintRatios("BM_ExpandOnly", "BM_FastConnect");
  reporter.PrintRatios("BM_ExpandOnly", "BM_VectorFstConnect");
  return 0;
}
