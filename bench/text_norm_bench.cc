// The rule-FST normalizer on timed hypotheses of 5 and 40 words through 1, 5
// and 20 rules read from a rule file written here. Each rule passes every byte
// through at cost 1 and rewrites eight words of the vocabulary at a lower
// cost ("seven" -> "7", "percent" -> "%", ...), so composing the text with a
// rule branches at every place a rewritten word may start and the best path
// has to be searched for, as with compiled rewrite grammars.
//
// Benchmarks: BM_Normalize (the whole call on timed words), BM_NormalizeText
// (the same text without words: no time alignment) and BM_AlignWordTimes (the
// alignment of a 40-word output alone) and BM_RuleStep (one rule's
// composition with and without the best-path search), to show where the time
// goes. BM_RuleCascade runs the 20-rule cascade of BM_NormalizeText on 40
// words with eager Compose (a VectorFst from the lazy composition, then
// Connect) and with FastConnectFst in place of the VectorFst and Connect, as
// Normalize does, and checks that both give the same best path.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/fast_connect_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/text_norm/fst_normalizer.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

constexpr int kMaxRules = text_norm_testing::kRewriteRules;
using text_norm_testing::RewriteHypothesis;
using text_norm_testing::RewriteRule;

// Normalizers of the first 1, 5 and 20 rules, read from files in a
// directory that lives as long as the program.
const FstNormalizer& Normalizer(int num_rules) {
  static const auto* normalizers = [] {
    const std::string dir = fst_testing::MakeTempDir("text_norm_bench");
    std::vector<std::pair<std::string, StdVectorFst>> rules;
    for (int k = 0; k < kMaxRules; ++k) {
      rules.emplace_back("rule" + std::to_string(k), RewriteRule(k));
    }
    auto* out = new std::vector<std::pair<int, std::unique_ptr<FstNormalizer>>>;
    for (const int n : {1, 5, 20}) {
      const std::string file = "rules" + std::to_string(n) + ".fsts";
      const std::vector<std::pair<std::string, StdVectorFst>> first(rules.begin(),
                                                                    rules.begin() + n);
      if (dir.empty() || !text_norm_testing::WriteRuleFile(dir + "/" + file, first)) {
        std::fprintf(stderr, "cannot write %s in '%s'\n", file.c_str(), dir.c_str());
        std::abort();
      }
      Params params;
      params.MutableExtension(FstNormalizerParams::id)->set_filename(file);
      auto normalizer = std::make_unique<FstNormalizer>();
      const Res status = normalizer->Init(params, {dir});
      if (!status.ok()) {
        std::fprintf(stderr, "Init: %s\n", status.ToString().c_str());
        std::abort();
      }
      out->emplace_back(n, std::move(normalizer));
    }
    // The normalizers keep their files mapped; the names may go.
    std::filesystem::remove_all(dir);
    return out;
  }();
  for (const auto& [n, normalizer] : *normalizers) {
    if (n == num_rules) return *normalizer;
  }
  std::abort();
}

// Args: rules, words.
void BM_Normalize(benchmark::State& state) {
  const FstNormalizer& normalizer = Normalizer(static_cast<int>(state.range(0)));
  const NormalizedText input = RewriteHypothesis(static_cast<int>(state.range(1)));
  NormalizedText text;
  for (auto _ : state) {
    text = input;
    normalizer.Normalize(&text);
    benchmark::DoNotOptimize(text);
  }
  state.counters["out_words"] = text.decoded_words_size();
  state.SetLabel(text.text().substr(0, 40));
}

void BM_NormalizeText(benchmark::State& state) {
  const FstNormalizer& normalizer = Normalizer(static_cast<int>(state.range(0)));
  NormalizedText input;
  JoinWordsWithSpace(RewriteHypothesis(static_cast<int>(state.range(1))).decoded_words(),
                     input.mutable_text());
  NormalizedText text;
  for (auto _ : state) {
    text = input;
    normalizer.Normalize(&text);
    benchmark::DoNotOptimize(text);
  }
}

// The time alignment of the 20-rule output of 40 words, alone.
void BM_AlignWordTimes(benchmark::State& state) {
  // The best path the rules leave, built as Normalize builds it.
  const NormalizedText words = RewriteHypothesis(40);
  NormalizedText input;
  JoinWordsWithSpace(words.decoded_words(), input.mutable_text());
  StdVectorFst working;
  FstNormalizer::BuildTextFst(input, &working);
  for (int k = 0; k < kMaxRules; ++k) {
    StdVectorFst composed;
    nlp_fst::Compose(working, RewriteRule(k), &composed);
    nlp_fst::ShortestPath(composed, &working);
  }
  FstNormalizer::Words output;
  for (auto _ : state) {
    FstNormalizer::AlignWordTimes(working, words.decoded_words(), &output);
    benchmark::DoNotOptimize(output);
  }
  state.counters["out_words"] = output.size();
}

// One rule's step on 40 words, split: arg 0 composes (and connects) only,
// arg 1 composes and takes the best path, as Normalize does for each rule.
void BM_RuleStep(benchmark::State& state) {
  NormalizedText input;
  JoinWordsWithSpace(RewriteHypothesis(40).decoded_words(), input.mutable_text());
  StdVectorFst text;
  FstNormalizer::BuildTextFst(input, &text);
  const StdVectorFst rule = RewriteRule(0);
  const bool best_path = state.range(0) == 1;
  StdVectorFst composed;
  StdVectorFst best;
  for (auto _ : state) {
    nlp_fst::Compose(text, rule, &composed);
    if (best_path) nlp_fst::ShortestPath(composed, &best);
    benchmark::DoNotOptimize(best);
  }
  state.counters["composed_states"] = composed.NumStates();
  state.counters["composed_arcs"] = nlp_fst::CountArcs(composed);
}

// The best path after each rule, as Normalize takes it.
void BestPath(const StdVectorFst& composed, StdVectorFst* working) {
  nlp_fst::ShortestPath(composed, working, 1, /*unique=*/false, /*first_path=*/false,
                        StdArc::Weight::Zero(), nlp_fst::kNoStateId, 1.0f / 1024);
}

// Args: rules, words, connection (0 VectorFst + Connect, 1 FastConnectFst
// with a cache limit of 0 as the text transformer composes, 2 FastConnectFst
// with OpenFst's default cache).
void BM_RuleCascade(benchmark::State& state) {
  const int num_rules = static_cast<int>(state.range(0));
  std::vector<StdVectorFst> rules;
  for (int k = 0; k < num_rules; ++k) rules.push_back(RewriteRule(k));
  NormalizedText input;
  JoinWordsWithSpace(RewriteHypothesis(static_cast<int>(state.range(1))).decoded_words(),
                     input.mutable_text());
  StdVectorFst text;
  FstNormalizer::BuildTextFst(input, &text);
  const bool fast = state.range(2) != 0;
  nlp_fst::FastConnectFst connect;
  nlp_fst::CacheOptions cache;
  if (state.range(2) == 1) cache.gc_limit = 0;
  auto cascade = [&](StdVectorFst* working) {
    *working = text;
    StdVectorFst composed;
    for (const StdVectorFst& rule : rules) {
      if (fast) {
        const nlp_fst::ComposeFst<StdArc> lazy(*working, rule, cache);
        connect.Init(lazy);
        connect.Connect();
        composed = connect;
      } else {
        nlp_fst::Compose(*working, rule, &composed);
      }
      BestPath(composed, working);
    }
  };
  // Both connections leave the same best path.
  StdVectorFst reference = text;
  for (const StdVectorFst& rule : rules) {
    StdVectorFst composed;
    nlp_fst::Compose(reference, rule, &composed);
    BestPath(composed, &reference);
  }
  StdVectorFst working;
  cascade(&working);
  if (!nlp_fst::Equal(working, reference)) {
    state.SkipWithError("FastConnectFst cascade differs from Compose");
    return;
  }
  for (auto _ : state) {
    cascade(&working);
    benchmark::DoNotOptimize(working);
  }
  state.SetLabel(!fast ? "VectorFst+Connect"
                 : state.range(2) == 1 ? "FastConnectFst, cache limit 0"
                                       : "FastConnectFst, default cache");
}

void RulesByWords(benchmark::internal::Benchmark* b) {
  for (const int rules : {1, 5, 20}) {
    for (const int words : {5, 40}) b->Args({rules, words});
  }
  b->ArgNames({"rules", "words"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Normalize)->Apply(RulesByWords);
BENCHMARK(BM_NormalizeText)->Apply(RulesByWords);
BENCHMARK(BM_AlignWordTimes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleCascade)
    ->ArgNames({"rules", "words", "fast"})
    ->Args({20, 40, 0})
    ->Args({20, 40, 1})
    ->Args({20, 40, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleStep)->ArgName("best_path")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesko
