// N-gram lookups over a synthetic trigram model of 10^4 words: one fixed
// word stream scored through the LM-adjust FST's matcher and through
// OpenFst's NGramFstMatcher on the same model directly. A lookup is one word
// (its Find, plus the back-off steps when the n-gram is missing).
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/fst/lmutil/lmadjust-fst.h"

namespace {

using nlp_fst::StdArc;
using NGram = nlp_fst::NGramFst<StdArc>;

constexpr int kWords = 10000;   // labels 1..kWords
constexpr int kSuccessors = 5;  // seen successors of each word
constexpr int kStream = 100000;
constexpr int kStartLabel = kWords + 1;
constexpr int kFinalLabel = kWords + 2;

int Successor(int w, int k) { return 1 + (w * 7919 + k * 104729) % kWords; }

// State 0: unigram; 1..kWords: bigram state of word w; then one trigram
// state per (w, v) with v a successor of w. Back-off arcs (label 0) first.
const NGram& Model() {
  static const NGram* const model = [] {
    nlp_fst::StdVectorFst lm;
    lm.AddState();
    for (int w = 1; w <= kWords; ++w) lm.AddState();
    auto trigram = [](int w, int k) { return 1 + kWords + (w - 1) * kSuccessors + k; };
    for (int i = 0; i < kWords * kSuccessors; ++i) lm.AddState();
    lm.SetStart(0);
    lm.SetFinal(0, 3.0);
    for (int w = 1; w <= kWords; ++w) lm.AddArc(0, StdArc(w, w, 9.0 + w % 7, w));
    for (int w = 1; w <= kWords; ++w) {
      lm.AddArc(w, StdArc(0, 0, 0.7, 0));
      for (int k = 0; k < kSuccessors; ++k) {
        const int v = Successor(w, k);
        lm.AddArc(w, StdArc(v, v, 2.0 + k, trigram(w, k)));
      }
      lm.SetFinal(w, 2.5);
      for (int k = 0; k < kSuccessors; ++k) {
        const int v = Successor(w, k);
        const int t = trigram(w, k);
        lm.AddArc(t, StdArc(0, 0, 0.4, v));
        for (int j = 0; j < kSuccessors; ++j) {
          const int x = Successor(v, j);
          lm.AddArc(t, StdArc(x, x, 1.0 + j, trigram(v, j)));
        }
      }
    }
    nlp_fst::ArcSort(&lm, nlp_fst::ILabelCompare<StdArc>());
    return new NGram(lm);
  }();
  return *model;
}

// Mostly seen trigrams, with a random word one time in four.
const std::vector<int>& Stream() {
  static const std::vector<int>* const stream = [] {
    auto* words = new std::vector<int>;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> any(1, kWords), k(0, kSuccessors - 1), coin(0, 3);
    int w = 1;
    for (int i = 0; i < kStream; ++i) {
      w = coin(rng) == 0 ? any(rng) : Successor(w, k(rng));
      words->push_back(w);
    }
    return words;
  }();
  return *stream;
}

// Scores the stream from state start; the cost keeps the work observable.
float Run(nlp_fst::MatcherBase<StdArc>* matcher, int start) {
  float cost = 0;
  int s = start;
  for (int w : Stream()) {
    for (;;) {
      matcher->SetState(s);
      if (matcher->Find(w)) {
        cost += matcher->Value().weight.Value();
        s = matcher->Value().nextstate;
        break;
      }
      matcher->Find(nlp_fst::kNoLabel);
      cost += matcher->Value().weight.Value();
      s = matcher->Value().nextstate;
    }
  }
  return cost;
}

void BM_NGramFstMatcher(benchmark::State& state) {
  const NGram& model = Model();
  nlp_fst::NGramFstMatcher<StdArc> matcher(model, nlp_fst::MATCH_INPUT);
  for (auto _ : state) benchmark::DoNotOptimize(Run(&matcher, model.Start()));
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_NGramFstMatcher)->Unit(benchmark::kMillisecond);

void BM_LMAdjustMatcher(benchmark::State& state) {
  speech::LMAdjustFstOptions options;
  options.start_label = kStartLabel;
  options.final_label = kFinalLabel;
  const speech::StdLMAdjustFst fst(Model(), options);
  std::unique_ptr<nlp_fst::MatcherBase<StdArc>> matcher(fst.InitMatcher(nlp_fst::MATCH_INPUT));
  for (auto _ : state) benchmark::DoNotOptimize(Run(matcher.get(), Model().Start()));
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_LMAdjustMatcher)->Unit(benchmark::kMillisecond);

}  // namespace
