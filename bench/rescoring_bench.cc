// Rescoring LM transitions on a back-off n-gram FST of about 10^5 arcs: a
// word found at the history, after one and after two back-off steps, with
// matcher caches of 0, 2 and 16 entries; multiple LMs of 2 and 4 components
// over the same model; one Find plus Value on that FST through the arc-map
// matcher (tropical arcs handed out as lattice arcs) beside OpenFst's sorted
// matcher; and FstLm::Rescore of chain lattices of about 10^2, 10^3 and 10^4
// arcs against a back-off FST of about 10^6 arcs, with and without
// lookahead (an input-label lookahead copy of the FST) and with and without
// a modifier (an n-gram rescoring LM over the same FST). The n-gram
// twiddler: building it from 10, 10^3 and 10^4 n-grams (paid at session
// start), its Transition, and MatchesFst on a lattice of about 10^3 arcs.
#include <memory>
#include <set>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/portable/fst/arc_map_matcher.h"
#include "speech/vesko3/decoder/fst_rescoring_lm.h"
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"
#include "speech/vesko3/twiddler/ngram_twiddler_builder.h"
#include "speech/vesko3/twiddler/ngram_twiddler_rescoring_lm.h"

namespace speech_decoder {
namespace {

using testing::BackoffState;

constexpr int kVocabulary = 20000;
constexpr int kBigrams = 1000;   // bigram histories, 50 words each
constexpr int kTrigrams = 500;   // trigram histories, 40 words each
constexpr int kBigramWords = 50;
constexpr int kTrigramWords = 40;
// Histories the queries rotate over, as many hypotheses share a few.
constexpr int kHistories = 8;

struct Model {
  std::unique_ptr<nlp_fst::StdVectorFst> fst;
  std::vector<int32_t> histories;       // trigram states
  std::vector<int32_t> found;           // word at the history
  std::vector<int32_t> one_backoff;     // word at its bigram state
  std::vector<int32_t> two_backoffs;    // unigram word only
  size_t arcs = 0;
};

int BigramWord(int b, int k) { return (b * 7 + k * 389) % kVocabulary + 1; }

const Model& GetModel() {
  static const Model* model = [] {
    auto* m = new Model;
    // States: 0 unigram, 1.. bigram, then trigram.
    const int unigram = 0;
    auto bigram = [](int b) { return 1 + b; };
    auto trigram = [](int t) { return 1 + kBigrams + t; };
    std::vector<BackoffState> states(1 + kBigrams + kTrigrams);
    for (int w = 1; w <= kVocabulary; ++w) {
      states[unigram].words.push_back({w, 5.0f + (w % 97) * 0.01f,
                                       bigram(w % kBigrams)});
    }
    states[unigram].final_cost = 3.0f;
    for (int b = 0; b < kBigrams; ++b) {
      BackoffState& s = states[bigram(b)];
      for (int k = 0; k < kBigramWords; ++k) {
        s.words.push_back({BigramWord(b, k), 2.0f + k * 0.01f,
                           trigram((b + k) % kTrigrams)});
      }
      s.backoff = unigram;
      s.backoff_cost = 0.7f;
    }
    for (int t = 0; t < kTrigrams; ++t) {
      BackoffState& s = states[trigram(t)];
      const int b = t % kBigrams;
      for (int k = 0; k < kTrigramWords; ++k) {
        s.words.push_back({BigramWord(b, k), 1.0f + k * 0.01f,
                           trigram((t + k + 1) % kTrigrams)});
      }
      s.backoff = bigram(b);
      s.backoff_cost = 0.4f;
    }
    // State 0, the unigram state, is the start.
    m->fst = testing::MakeBackoffFst(states);
    for (int s = 0; s < m->fst->NumStates(); ++s) m->arcs += m->fst->NumArcs(s);
    for (int i = 0; i < kHistories; ++i) {
      const int t = i * 37 % kTrigrams;
      const int b = t % kBigrams;
      std::set<int> in_bigram;
      for (int k = 0; k < kBigramWords; ++k) in_bigram.insert(BigramWord(b, k));
      int other = 1 + i;
      while (in_bigram.count(other)) ++other;
      m->histories.push_back(trigram(t));
      m->found.push_back(BigramWord(b, 3));
      m->one_backoff.push_back(BigramWord(b, kBigramWords - 1));
      m->two_backoffs.push_back(other);
    }
    return m;
  }();
  return *model;
}

std::unique_ptr<NgramFstRescoringLm> MakeLm(int lm_cache) {
  auto lm = std::make_unique<NgramFstRescoringLm>(GetModel().fst.get());
  RescoringLmParams params;
  params.set_lm_cache(lm_cache);
  if (!lm->SetModelName(params).ok()) return nullptr;
  return lm;
}

const std::vector<int32_t>& Words(const Model& m, int backoffs) {
  return backoffs == 0 ? m.found : backoffs == 1 ? m.one_backoff
                                                 : m.two_backoffs;
}

// Arguments: back-off steps, lm_cache.
void BM_NgramTransition(benchmark::State& state) {
  const Model& m = GetModel();
  const std::vector<int32_t>& words = Words(m, state.range(0));
  auto lm = MakeLm(state.range(1));
  RescoringWeights weights;
  int32_t next = 0;
  size_t i = 0;
  for (auto _ : state) {
    weights.clear();
    const size_t k = i++ % kHistories;
    benchmark::DoNotOptimize(
        lm->Transition(m.histories[k], words[k], &weights, &next, 0));
    benchmark::DoNotOptimize(next);
  }
  state.counters["arcs"] = m.arcs;
}
BENCHMARK(BM_NgramTransition)
    ->ArgNames({"backoffs", "lm_cache"})
    ->ArgsProduct({{0, 1, 2}, {0, 2, 16}});

// Arguments: components, lm_cache. Every component is the n-gram LM over
// the same model; the queries start at bigram histories (reached from the
// start by one word) and need one back-off step.
void BM_MultipleTransition(benchmark::State& state) {
  std::vector<std::unique_ptr<RescoringLm>> lms;
  for (int c = 0; c < state.range(0); ++c) lms.push_back(MakeLm(state.range(1)));
  MultipleRescoringLm lm(std::move(lms));
  if (!lm.SetModelName(RescoringLmParams()).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<int32_t> histories;
  std::vector<int32_t> words;
  RescoringWeights weights;
  for (int k = 0; k < kHistories; ++k) {
    const int first = k * 37 + 1;  // leads to bigram history first % kBigrams
    int32_t next = -1;
    lm.Transition(lm.InitialHistory(), first, &weights, &next, 0);
    weights.clear();
    std::set<int> in_bigram;
    for (int j = 0; j < kBigramWords; ++j) {
      in_bigram.insert(BigramWord(first % kBigrams, j));
    }
    int other = 1 + k;
    while (in_bigram.count(other)) ++other;
    histories.push_back(next);
    words.push_back(other);
  }
  size_t i = 0;
  int32_t next = 0;
  for (auto _ : state) {
    weights.clear();
    const size_t k = i++ % kHistories;
    benchmark::DoNotOptimize(
        lm.Transition(histories[k], words[k], &weights, &next, 0));
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_MultipleTransition)
    ->ArgNames({"components", "lm_cache"})
    ->ArgsProduct({{2, 4}, {0, 16}});

// SetState, Find and Value of a word found at a trigram history; the
// histories rotate as in BM_NgramTransition.
template <class M>
void RunMatcher(benchmark::State& state, M* matcher) {
  const Model& m = GetModel();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % kHistories;
    matcher->SetState(m.histories[k]);
    if (!matcher->Find(m.found[k])) {
      state.SkipWithError("word not found");
      return;
    }
    benchmark::DoNotOptimize(matcher->Value());
  }
  state.counters["arcs"] = m.arcs;
}

void BM_SortedMatcherFind(benchmark::State& state) {
  nlp_fst::SortedMatcher<nlp_fst::StdFst> matcher(*GetModel().fst,
                                                  nlp_fst::MATCH_INPUT);
  RunMatcher(state, &matcher);
}
BENCHMARK(BM_SortedMatcherFind);

void BM_ArcMapMatcherFind(benchmark::State& state) {
  nlp_fst::StdLatticeArcMapMatcher matcher(*GetModel().fst,
                                           nlp_fst::MATCH_INPUT, 0.5f);
  RunMatcher(state, &matcher);
}
BENCHMARK(BM_ArcMapMatcherFind);

constexpr int kLargeVocabulary = 20000;
constexpr int kLargeBigramWords = 40;
constexpr int kLargeTrigrams = 5000;

int LargeBigramWord(int b, int k) {
  return (b * 13 + k * 487) % kLargeVocabulary + 1;
}

// About 10^6 arcs: every word's bigram state holds 40 words; 5000 trigram
// states hold 40 more; back-off to the unigram state.
struct LargeModel {
  std::unique_ptr<nlp_fst::StdVectorFst> fst;
  std::unique_ptr<nlp_fst::StdILabelLookAheadFst> lookahead;
  size_t arcs = 0;
};

const LargeModel& GetLargeModel() {
  static const LargeModel* model = [] {
    auto* m = new LargeModel;
    auto bigram = [](int w) { return w; };  // states 1..V
    auto trigram = [](int t) { return 1 + kLargeVocabulary + t; };
    std::vector<BackoffState> states(1 + kLargeVocabulary + kLargeTrigrams);
    for (int w = 1; w <= kLargeVocabulary; ++w) {
      states[0].words.push_back({w, 6.0f + (w % 89) * 0.01f, bigram(w)});
      BackoffState& s = states[bigram(w)];
      for (int k = 0; k < kLargeBigramWords; ++k) {
        const int next = LargeBigramWord(w, k);
        s.words.push_back({next, 2.0f + k * 0.01f,
                           k < 4 ? trigram((w * 4 + k) % kLargeTrigrams)
                                 : bigram(next)});
      }
      s.backoff = 0;
      s.backoff_cost = 0.8f;
    }
    states[0].final_cost = 2.0f;
    for (int t = 0; t < kLargeTrigrams; ++t) {
      BackoffState& s = states[trigram(t)];
      const int w = t / 4 + 1;
      for (int k = 0; k < kLargeBigramWords; ++k) {
        const int next = LargeBigramWord(w, k + 1);
        s.words.push_back({next, 1.0f + k * 0.01f, bigram(next)});
      }
      s.backoff = bigram(w);
      s.backoff_cost = 0.5f;
    }
    m->fst = testing::MakeBackoffFst(states);
    for (int s = 0; s < m->fst->NumStates(); ++s) m->arcs += m->fst->NumArcs(s);
    m->lookahead = std::make_unique<nlp_fst::StdILabelLookAheadFst>(*m->fst);
    return m;
  }();
  return *model;
}

// A chain of positions, four words each, the first following the previous
// position's first word in the LM (one word in eight unknown to its history).
std::unique_ptr<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>> ChainLattice(
    int arcs) {
  auto fst = std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>();
  const int positions = arcs / 4;
  for (int i = 0; i <= positions; ++i) fst->AddState();
  fst->SetStart(0);
  int previous = 1;
  for (int i = 0; i < positions; ++i) {
    for (int k = 0; k < 4; ++k) {
      const int word = (i % 8 == 7 && k == 0)
                           ? (previous * 31 + 7) % kLargeVocabulary + 1
                           : LargeBigramWord(previous, k);
      fst->AddArc(i, nlp_fst::StdLatticeArc(
                         word, word,
                         nlp_fst::StdLatticeWeight(10 + k, 3, 3 * i, 3 * i + 3),
                         i + 1));
    }
    previous = LargeBigramWord(previous, 0);
  }
  fst->SetFinal(positions, nlp_fst::StdLatticeWeight::One());
  return fst;
}

// The second model's cost where it has one.
class ReplaceCombiner : public WeightCombiner {
 public:
  ReplaceCombiner()
      : WeightCombiner({"lm"}, std::vector<WeightCombinationParams>(1)) {}
  bool IsInvertible() const override { return false; }
  IndexedCost Combine(const RescoringWeights& w, int,
                      float lattice_cost) const override {
    if (w[0] == kNoWeight) return {-1, lattice_cost};
    return {0, w[0]};
  }
  IndexedCost Invert(const RescoringWeights&, int, float c) const override {
    return {-1, c};
  }
};

// Arguments: lattice arcs, lookahead, modifier.
void BM_FstLmRescore(benchmark::State& state) {
  const LargeModel& m = GetLargeModel();
  const bool lookahead = state.range(1) != 0;
  auto lattice = ChainLattice(state.range(0));
  if (lookahead) {
    nlp_fst::LabelLookAheadRelabeler<nlp_fst::StdLatticeArc>::Relabel(
        lattice.get(), *m.lookahead, false);
  }
  const nlp_fst::StdFst& lm_fst =
      lookahead ? static_cast<const nlp_fst::StdFst&>(*m.lookahead) : *m.fst;
  RescoringComponents* modifier = nullptr;
  if (state.range(2) != 0) {
    auto lm = std::make_unique<NgramFstRescoringLm>(&lm_fst);
    if (!lm->SetModelName(RescoringLmParams()).ok()) {
      state.SkipWithError("init failed");
      return;
    }
    modifier = new RescoringComponents(std::move(lm),
                                       std::make_unique<ReplaceCombiner>());
  }
  vesko::FstLm fst_lm(lm_fst, modifier, -1, 1, 0);
  if (fst_lm.use_lookahead() != lookahead) {
    state.SkipWithError("lookahead not as asked");
    return;
  }
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> rescored;
  for (auto _ : state) {
    if (!fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok()) {
      state.SkipWithError("rescoring failed");
      return;
    }
  }
  size_t out_arcs = 0;
  for (int s = 0; s < rescored.NumStates(); ++s) out_arcs += rescored.NumArcs(s);
  state.counters["lm_arcs"] = m.arcs;
  state.counters["out_arcs"] = out_arcs;
}
BENCHMARK(BM_FstLmRescore)
    ->ArgNames({"arcs", "lookahead", "modifier"})
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Distinct unigrams, bigrams and trigrams in turn over a vocabulary of 5000
// words, scores between -0.5 and -3.
vesko::NgramTwiddlerNgramSet TwiddlerNgrams(int count) {
  vesko::NgramTwiddlerNgramSet set;
  std::set<std::vector<int64_t>> seen;
  for (uint64_t i = 0; static_cast<int>(seen.size()) < count; ++i) {
    std::vector<int64_t> words;
    // A mixed 64-bit value per n-gram gives its words.
    const uint64_t mix = (i + 1) * 6364136223846793005ull + 1442695040888963407ull;
    for (uint64_t j = 0; j <= i % 3; ++j) {
      words.push_back(2 + static_cast<int64_t>((mix >> (8 + 16 * j)) % 5000));
    }
    if (!seen.insert(words).second) continue;
    vesko::NgramTwiddlerNgram* ngram = set.add_ngram();
    for (int64_t w : words) ngram->add_word(w);
    ngram->set_score(-0.5f - (i % 6) * 0.5f);
  }
  return set;
}

void BM_TwiddlerBuild(benchmark::State& state) {
  const vesko::NgramTwiddlerNgramSet ngrams = TwiddlerNgrams(state.range(0));
  for (auto _ : state) {
    nlp_fst::StdVectorFst fst;
    const speech::Status status =
        vesko::BuildNgramTwiddlerFst(ngrams, nullptr, nullptr, &fst);
    CHECK(status.ok()) << status;
    benchmark::DoNotOptimize(fst.NumStates());
  }
}
BENCHMARK(BM_TwiddlerBuild)
    ->ArgName("ngrams")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

const nlp_fst::StdVectorFst& Twiddler() {
  static const nlp_fst::StdVectorFst* fst = [] {
    auto* t = new nlp_fst::StdVectorFst;
    CHECK(vesko::BuildNgramTwiddlerFst(TwiddlerNgrams(1000), nullptr, nullptr, t)
              .ok());
    return t;
  }();
  return *fst;
}

void BM_TwiddlerTransition(benchmark::State& state) {
  vesko::NgramTwiddlerRescoringLm lm(&Twiddler());
  CHECK(lm.Init(RescoringLmParams()).ok());
  // Walks a word sequence the twiddler partly knows; histories follow it.
  const vesko::NgramTwiddlerNgramSet ngrams = TwiddlerNgrams(300);
  std::vector<int32_t> words;
  for (const auto& ngram : ngrams.ngram()) {
    for (int64_t w : ngram.word()) words.push_back(static_cast<int32_t>(w));
    words.push_back(5001 + ngram.word_size());  // unknown
  }
  int32_t history = lm.InitialHistory();
  size_t i = 0;
  RescoringWeights weights;
  for (auto _ : state) {
    weights.clear();
    int32_t next = history;
    history = lm.Transition(history, words[i], &weights, &next, 0)
                  ? next
                  : lm.FallbackHistory();
    benchmark::DoNotOptimize(weights.data());
    if (++i == words.size()) i = 0;
  }
}
BENCHMARK(BM_TwiddlerTransition);

void BM_TwiddlerMatchesFst(benchmark::State& state) {
  vesko::NgramTwiddlerRescoringLm lm(&Twiddler());
  CHECK(lm.Init(RescoringLmParams()).ok());
  // 200 word positions with 5 alternatives each; none meets a biased n-gram,
  // so the whole composition is expanded.
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
  lattice.SetStart(lattice.AddState());
  for (int p = 0; p < 200; ++p) {
    const int next = lattice.AddState();
    for (int k = 0; k < 5; ++k) {
      const int word = 6000 + (p * 5 + k) % 3000;
      lattice.AddArc(p, nlp_fst::StdLatticeArc(
                            word, word, nlp_fst::StdLatticeWeight(1, 1, p, p + 1),
                            next));
    }
  }
  lattice.SetFinal(200, nlp_fst::StdLatticeWeight::One());
  for (auto _ : state) {
    benchmark::DoNotOptimize(lm.MatchesFst(lattice));
  }
  state.counters["lattice_arcs"] = 1000;
}
BENCHMARK(BM_TwiddlerMatchesFst)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace speech_decoder
