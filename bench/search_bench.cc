// The FST search over synthetic decoder graphs: a word loop over a
// pronunciation tree of 3-state HMMs (about 1e5 and 1e6 arcs), scored by a
// table of cheap pseudo-random costs, with float and int scores at two
// beams. Reports frames per second, microseconds per frame, active arcs per
// frame and arc hypotheses expanded per second. The lattice rows run the
// float search at beam 12 on the 1e6-arc graph with each response type (the
// one-best row beside them is the reference), and time GetLattice after the
// 200-frame run, with and without determinisation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/word_loop.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/decoder2/search_space.h"
#include "speech/portable/fst/nlp_fst.h"

namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using speech_decoder::BasicSearchSpace;
using speech_decoder::DecoderFrame;
using speech_decoder::FstSearch;
using speech_decoder::FstSearchOptions;
using speech_decoder::FstSearchParams;
using speech_decoder::StdFstDecoderGraph;

constexpr int32_t kPhones = 40;
constexpr int32_t kFrames = 200;

class TableCache : public speech::ScoreCacheInterface {
 public:
  TableCache(int32_t scale, uint32_t seed) : scale_(scale) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> cost(0.0f, 10.0f);
    floats_.resize(kFrames * kStates);
    ints_.resize(kFrames * kStates);
    for (size_t i = 0; i < floats_.size(); ++i) {
      floats_[i] = cost(random);
      ints_[i] = static_cast<int32_t>(floats_[i] * scale);
    }
  }
  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override {
    return floats_[frame * kStates + state];
  }
  int32_t GetIntegerScore(int32_t frame, int32_t state) override {
    return ints_[frame * kStates + state];
  }
  int32_t NumFramesReady(bool, int32_t) override { return kFrames; }
  int32_t NumStates() const override { return kStates; }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return scale_; }
  bool UsesIntegerScores() const override { return scale_ != 1; }

 private:
  static constexpr int32_t kStates = 3 * (kPhones + 1);
  int32_t scale_;
  std::vector<float> floats_;
  std::vector<int32_t> ints_;
};

const StdVectorFst& Graph(int64_t arcs, bool int_scores) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<StdVectorFst>>
      graphs;
  auto& g = graphs[{arcs, int_scores}];
  if (g == nullptr) g = bench::WordLoop(kPhones, std::numeric_limits<int64_t>::max(), arcs,
                                     int_scores ? 1000.0f : 1.0f);
  return *g;
}

template <typename S>
void RunSearch(benchmark::State& state, bool int_scores,
               FstSearchParams::ResponseType response =
                   FstSearchParams::ONEBEST_WORD,
               int32_t word_tokens = 1) {
  const int64_t arcs = state.range(0);
  const float beam = static_cast<float>(state.range(1));
  StdFstDecoderGraph graph(&Graph(arcs, int_scores));
  TableCache cache(int_scores ? 1000 : 1, 11);
  bench::PhoneHmms hmms(kPhones);
  speech_decoder::EpsilonWordSet epsilon_words;
  FstSearchOptions options(&graph, &cache, &epsilon_words, &hmms);
  FstSearchParams params;
  params.set_local_beam(beam);
  params.set_response(response);
  params.set_num_word_tokens(word_tokens);
  if (int_scores) params.set_score_type(FstSearchParams::INT);
  FstSearch search;
  if (!search.Init(params, options).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  auto* space = dynamic_cast<BasicSearchSpace<StdFstDecoderGraph, S>*>(
      search.search_space());
  int64_t frames = 0;
  int64_t active = 0;
  for (auto _ : state) {
    search.Reset();
    for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
    frames += kFrames;
    active += space->total_active_arcs();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["us/frame"] = benchmark::Counter(
      static_cast<double>(frames) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["arcs/frame"] =
      static_cast<double>(active) / static_cast<double>(frames);
  state.counters["arc_hyps/s"] =
      benchmark::Counter(static_cast<double>(active), benchmark::Counter::kIsRate);
  state.counters["graph_arcs"] = static_cast<double>(arcs);
}

void BM_FloatSearch(benchmark::State& state) { RunSearch<float>(state, false); }
void BM_IntSearch(benchmark::State& state) { RunSearch<int32_t>(state, true); }

void Args(benchmark::internal::Benchmark* b) {
  for (const int64_t arcs : {100000, 1000000}) {
    for (const int64_t beam : {12, 25}) b->Args({arcs, beam});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FloatSearch)->Apply(Args);
BENCHMARK(BM_IntSearch)->Apply(Args);

// Per-frame time by response type: range(2) is the response, range(3) the
// number of word tokens.
void BM_ResponseSearch(benchmark::State& state) {
  RunSearch<float>(state, false,
                   static_cast<FstSearchParams::ResponseType>(state.range(2)),
                   static_cast<int32_t>(state.range(3)));
}

void ResponseArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"arcs", "beam", "response", "tokens"});
  b->Args({1000000, 12, FstSearchParams::ONEBEST_WORD, 1});
  b->Args({1000000, 12, FstSearchParams::WORD_LATTICE, 1});
  b->Args({1000000, 12, FstSearchParams::WORD_TOKEN_LATTICE, 1});
  b->Args({1000000, 12, FstSearchParams::WORD_TOKEN_LATTICE, 4});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ResponseSearch)->Apply(ResponseArgs);

// GetResult and GetLattice of a WORD_LATTICE search after the 200-frame
// run; range(0) = 1 determinises the lattice.
void BM_GetLattice(benchmark::State& state) {
  StdFstDecoderGraph graph(&Graph(1000000, false));
  TableCache cache(1, 11);
  bench::PhoneHmms hmms(kPhones);
  speech_decoder::EpsilonWordSet epsilon_words;
  FstSearchOptions options(&graph, &cache, &epsilon_words, &hmms);
  FstSearchParams params;
  params.set_local_beam(12);
  params.set_response(FstSearchParams::WORD_LATTICE);
  params.MutableExtension(speech_decoder::WordLatticeBacktraceParams::id)
      ->set_determinize(state.range(0) != 0);
  FstSearch search;
  if (!search.Init(params, options).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  search.Reset();
  for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
  int64_t states = 0;
  int64_t lattices = 0;
  for (auto _ : state) {
    speech_decoder::FstSearchResult result;
    search.GetResult(true, &result);
    nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
    if (!result.FstSearchResultCheckedBacktraceCall(&lattice)) {
      state.SkipWithError("no lattice");
      return;
    }
    states += lattice.NumStates();
    ++lattices;
  }
  state.counters["lattice_states"] =
      static_cast<double>(states) / static_cast<double>(lattices);
}

BENCHMARK(BM_GetLattice)->ArgName("determinize")->Arg(0)->Arg(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
