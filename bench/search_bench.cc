// The FST search over synthetic decoder graphs: a word loop over a
// pronunciation tree of 3-state HMMs, scored by a table of cheap
// pseudo-random costs, with float and int scores at beams 12, 25 and 40
// over word loops of 1e4, 1e5 and 1e6 arcs (the sweep), and over the
// 1e6-arc graph as a VectorFst and as a ConstFst. Reports frames per
// second, microseconds per frame, active arcs per frame, arc hypotheses
// expanded per second and live HMM-state hypotheses per second (counted in
// one untimed run). The reference rows run a plain token-passing decoder
// over the graph expanded to HMM states, with the same costs and beam, and
// say whether its one-best equals the search's. The lattice rows run the
// float search at beam 12 on the 1e6-arc graph with each response type (the
// one-best row beside them is the reference), and time GetLattice after the
// 200-frame run, with and without determinisation. The expanded rows run
// the expanded-graph search space over the 1e6-arc word loop pre-expanded
// to acoustic-state arcs (one arc per HMM state, label = state + 2, the
// self-loops implicit); there an arc hypothesis is one HMM-state
// hypothesis, so arc_hyps/s compares with the HMM rows' hmm_hyps/s. The
// prospective rows run RESCORED_WORD_LATTICE with a scripted rescoring LM
// whose reachable sets hold half of the mapped labels, at a rescoring beam
// of beam + 5, and report IsReachable calls per frame and the share of
// decisions answered from the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/output.h"
#include "bench/reference_decoder.h"
#include "bench/word_loop.h"
#include "speech/decoder2/expanded_search_space.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/decoder2/inspector.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/decoder2/rescoring/testing/scripted_rescoring_lm.h"
#include "speech/decoder2/search_space.h"
#include "speech/decoder2/tuple_state_mapper.h"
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

// The same graph as a ConstFst, the form the recognizer loads.
const nlp_fst::StdConstFst& ConstGraph(int64_t arcs, bool int_scores) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<nlp_fst::StdConstFst>>
      graphs;
  auto& g = graphs[{arcs, int_scores}];
  if (g == nullptr) {
    g = std::make_unique<nlp_fst::StdConstFst>(Graph(arcs, int_scores));
  }
  return *g;
}

// The word loop expanded to acoustic-state arcs: every HMM arc becomes a
// chain of one arc per HMM state, its weight on the first, its word on the
// last.
std::unique_ptr<StdVectorFst> ExpandToAcousticStates(const StdVectorFst& g,
                                                     const speech::HmmList& hmms) {
  auto e = std::make_unique<StdVectorFst>();
  for (int32_t s = 0; s < g.NumStates(); ++s) {
    e->AddState();
    e->SetFinal(s, g.Final(s));
  }
  e->SetStart(g.Start());
  for (int32_t s = 0; s < g.NumStates(); ++s) {
    for (fst::ArcIterator<StdVectorFst> it(g, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      if (arc.ilabel == 0) {
        e->AddArc(s, arc);
        continue;
      }
      const speech::HmmEntry& hmm = hmms.GetHmm(arc.ilabel);
      int32_t from = s;
      for (int32_t i = 0; i < hmm.num_states; ++i) {
        const bool last = i + 1 == hmm.num_states;
        const int32_t to = last ? arc.nextstate : e->AddState();
        e->AddArc(from, StdArc(hmm.states[i] + 2, last ? arc.olabel : 0,
                               i == 0 ? arc.weight.Value() : 0.0f, to));
        from = to;
      }
    }
  }
  nlp_fst::ArcSort(e.get(), nlp_fst::ILabelCompare<StdArc>());
  return e;
}

const StdVectorFst& ExpandedGraph(int64_t arcs, bool int_scores) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<StdVectorFst>>
      graphs;
  auto& g = graphs[{arcs, int_scores}];
  if (g == nullptr) {
    bench::PhoneHmms hmms(kPhones);
    g = ExpandToAcousticStates(Graph(arcs, int_scores), hmms);
  }
  return *g;
}

const nlp_fst::StdConstFst& ExpandedConstGraph(int64_t arcs, bool int_scores) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<nlp_fst::StdConstFst>>
      graphs;
  auto& g = graphs[{arcs, int_scores}];
  if (g == nullptr) {
    g = std::make_unique<nlp_fst::StdConstFst>(ExpandedGraph(arcs, int_scores));
  }
  return *g;
}

// Counts the live HMM-state hypotheses of every frame.
class HypCounter : public speech_decoder::Inspector {
 public:
  void OnTokens(const speech_decoder::InspectorToken* items, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) {
      if (items[i].trace != nullptr) ++hyps;
    }
  }
  int64_t hyps = 0;
};

FstSearchParams SearchParams(float beam, bool int_scores,
                             FstSearchParams::ResponseType response,
                             int32_t word_tokens) {
  FstSearchParams params;
  params.set_local_beam(beam);
  params.set_response(response);
  params.set_num_word_tokens(word_tokens);
  if (int_scores) params.set_score_type(FstSearchParams::INT);
  return params;
}

// The words of the one-best path of a finished search.
std::vector<int32_t> OneBestWords(FstSearch& search) {
  speech_decoder::FstSearchResult result;
  search.GetResult(true, &result);
  std::vector<int32_t> words;
  if (result.final_traces().empty()) return words;
  for (const speech_decoder::Trace* t = result.final_traces()[0];
       t->predecessor != nullptr; t = t->predecessor) {
    if (t->olabel > 0) words.push_back(t->olabel);
  }
  std::reverse(words.begin(), words.end());
  return words;
}

template <typename S>
void RunSearch(benchmark::State& state, bool int_scores,
               FstSearchParams::ResponseType response =
                   FstSearchParams::ONEBEST_WORD,
               int32_t word_tokens = 1, bool const_graph = false,
               bool count_hyps = true, bool expanded = false) {
  const int64_t arcs = state.range(0);
  const float beam = static_cast<float>(state.range(1));
  const nlp_fst::StdFst& fst =
      expanded ? (const_graph ? static_cast<const nlp_fst::StdFst&>(
                                    ExpandedConstGraph(arcs, int_scores))
                              : static_cast<const nlp_fst::StdFst&>(
                                    ExpandedGraph(arcs, int_scores)))
      : const_graph ? static_cast<const nlp_fst::StdFst&>(
                          ConstGraph(arcs, int_scores))
                    : Graph(arcs, int_scores);
  StdFstDecoderGraph graph(&fst);
  TableCache cache(int_scores ? 1000 : 1, 11);
  bench::PhoneHmms hmms(kPhones);
  speech_decoder::EpsilonWordSet epsilon_words;
  FstSearchOptions options(&graph, &cache, &epsilon_words, &hmms);
  FstSearchParams params =
      SearchParams(beam, int_scores, response, word_tokens);
  if (expanded) params.set_expand_decoder_graph(false);
  // One untimed run with an inspector counts the HMM-state hypotheses.
  int64_t hyps_per_run = 0;
  if (count_hyps) {
    HypCounter counter;
    FstSearchOptions counted = options;
    counted.inspector = &counter;
    FstSearch search;
    if (!search.Init(params, counted).ok()) {
      state.SkipWithError("init failed");
      return;
    }
    search.Reset();
    for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
    hyps_per_run = counter.hyps;
  }
  FstSearch search;
  if (!search.Init(params, options).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  auto* space = dynamic_cast<BasicSearchSpace<StdFstDecoderGraph, S>*>(
      search.search_space());
  int64_t frames = 0;
  int64_t active = 0;
  int64_t runs = 0;
  const bench::LoopTime loop;
  for (auto _ : state) {
    search.Reset();
    for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
    frames += kFrames;
    active += space->total_active_arcs();
    ++runs;
  }
  const double seconds = loop.Seconds();
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  if (frames > 0) state.counters["us/frame"] = 1e6 * seconds / static_cast<double>(frames);
  state.counters["arcs/frame"] =
      static_cast<double>(active) / static_cast<double>(frames);
  state.counters["arc_hyps/s"] =
      benchmark::Counter(static_cast<double>(active), benchmark::Counter::kIsRate);
  if (count_hyps) {
    state.counters["hmm_hyps/s"] = benchmark::Counter(
        static_cast<double>(hyps_per_run * runs), benchmark::Counter::kIsRate);
  }
  state.counters["graph_arcs"] = static_cast<double>(arcs);
}

void BM_FloatSearch(benchmark::State& state) { RunSearch<float>(state, false); }
void BM_IntSearch(benchmark::State& state) { RunSearch<int32_t>(state, true); }

// The sweep: beams 12, 25 and 40 over word loops of 1e4, 1e5 and 1e6 arcs.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"arcs", "beam"});
  for (const int64_t arcs : {10000, 100000, 1000000}) {
    for (const int64_t beam : {12, 25, 40}) b->Args({arcs, beam});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FloatSearch)->Apply(Args);
BENCHMARK(BM_IntSearch)->Apply(Args);

// The same searches over the graph as a ConstFst.
void BM_FloatSearchConst(benchmark::State& state) {
  RunSearch<float>(state, false, FstSearchParams::ONEBEST_WORD, 1, true);
}
void BM_IntSearchConst(benchmark::State& state) {
  RunSearch<int32_t>(state, true, FstSearchParams::ONEBEST_WORD, 1, true);
}

void LargeArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"arcs", "beam"});
  for (const int64_t beam : {12, 25, 40}) b->Args({1000000, beam});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FloatSearchConst)->Apply(LargeArgs);
BENCHMARK(BM_IntSearchConst)->Apply(LargeArgs);

// The expanded-graph search space over the pre-expanded word loop.
void BM_FloatExpandedSearch(benchmark::State& state) {
  RunSearch<float>(state, false, FstSearchParams::ONEBEST_WORD, 1, false, true,
                   true);
}
void BM_IntExpandedSearch(benchmark::State& state) {
  RunSearch<int32_t>(state, true, FstSearchParams::ONEBEST_WORD, 1, false,
                     true, true);
}

// The same over the expanded graph as a ConstFst.
void BM_FloatExpandedSearchConst(benchmark::State& state) {
  RunSearch<float>(state, false, FstSearchParams::ONEBEST_WORD, 1, true, true,
                   true);
}
void BM_IntExpandedSearchConst(benchmark::State& state) {
  RunSearch<int32_t>(state, true, FstSearchParams::ONEBEST_WORD, 1, true, true,
                     true);
}

// Maps a graph state to one of 16 labels.
class ModuloMapper : public speech_decoder::FstTupleStateMapper {
 public:
  int32_t Map(int32_t state) const override { return 1 + state % 16; }
  bool IsValid() const override { return true; }
};

// Every history continues with word 1, which reaches labels 1..8.
class HalfReachableLm : public speech_decoder::testing::ScriptedRescoringLm {
 public:
  void CollectNextLabels(int32_t, std::vector<int32_t>* labels) override {
    *labels = {1};
  }
};

void BM_FloatProspectiveSearch(benchmark::State& state) {
  using Space = speech_decoder::ProspectiveExpandedSearchSpace<
      StdFstDecoderGraph, float>;
  const int64_t arcs = state.range(0);
  const float beam = static_cast<float>(state.range(1));
  StdFstDecoderGraph graph(&ExpandedConstGraph(arcs, false));
  TableCache cache(1, 11);
  speech_decoder::EpsilonWordSet epsilon_words;
  auto owned = std::make_unique<HalfReachableLm>();
  HalfReachableLm* lm = owned.get();
  speech_decoder::RescoringComponents components(
      std::move(owned),
      std::make_unique<speech_decoder::testing::AddingCombiner>());
  const std::vector<int32_t> labels = {1, 2, 3, 4, 5, 6, 7, 8};
  const speech_decoder::RescoringReachability::WordRanges ranges = {{0, 0},
                                                                    {0, 8}};
  speech_decoder::RescoringReachability reachability(ranges, labels, lm);
  ModuloMapper mapper;
  FstSearchOptions options(&graph, &cache, &epsilon_words, nullptr);
  options.rescoring_components = &components;
  options.rescoring_reachability = &reachability;
  options.tuple_state_mapper = &mapper;
  FstSearchParams params =
      SearchParams(beam, false, FstSearchParams::RESCORED_WORD_LATTICE, 1);
  params.set_expand_decoder_graph(false);
  params.set_rescoring_beam(beam + 5);
  FstSearch search;
  if (!search.Init(params, options).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  auto* space = dynamic_cast<Space*>(search.search_space());
  if (space == nullptr) {
    state.SkipWithError("no prospective search space");
    return;
  }
  int64_t frames = 0;
  int64_t active = 0;
  int64_t queries = 0;
  int64_t cached = 0;
  const bench::LoopTime loop;
  for (auto _ : state) {
    search.Reset();
    for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
    frames += kFrames;
    active += space->total_active_arcs();
    queries += space->strategy().reachability_queries;
    cached += space->strategy().cached_answers;
  }
  const double seconds = loop.Seconds();
  if (frames > 0) state.counters["us/frame"] = 1e6 * seconds / static_cast<double>(frames);
  state.counters["arcs/frame"] =
      static_cast<double>(active) / static_cast<double>(frames);
  state.counters["arc_hyps/s"] =
      benchmark::Counter(static_cast<double>(active), benchmark::Counter::kIsRate);
  state.counters["reach_calls/frame"] =
      static_cast<double>(queries) / static_cast<double>(frames);
  state.counters["cache_share"] =
      queries + cached == 0
          ? 0.0
          : static_cast<double>(cached) / static_cast<double>(queries + cached);
}

BENCHMARK(BM_FloatProspectiveSearch)->Apply(LargeArgs);
BENCHMARK(BM_FloatExpandedSearch)->Apply(LargeArgs);
BENCHMARK(BM_IntExpandedSearch)->Apply(LargeArgs);
BENCHMARK(BM_FloatExpandedSearchConst)->Apply(LargeArgs);
BENCHMARK(BM_IntExpandedSearchConst)->Apply(LargeArgs);

// The reference decoder over the graph expanded to HMM states, float costs;
// same_onebest is 1 when its one-best words equal the float search's at
// the same beam.
void BM_ReferenceSearch(benchmark::State& state) {
  const int64_t arcs = state.range(0);
  const float beam = static_cast<float>(state.range(1));
  TableCache cache(1, 11);
  bench::PhoneHmms hmms(kPhones);
  const FstSearchParams params =
      SearchParams(beam, false, FstSearchParams::ONEBEST_WORD, 1);
  static std::map<int64_t, std::unique_ptr<nlp_fst::StdConstFst>> expanded;
  auto& fst = expanded[arcs];
  if (fst == nullptr) {
    fst = bench::ExpandToHmmStates(
        Graph(arcs, false), hmms,
        bench::ReferencePenalties{params.loop_pen(), params.next_pen(),
                                  params.word_pen()});
  }
  bench::ReferenceDecoder reference(fst.get(), &cache, beam);
  int64_t frames = 0;
  int64_t hyps = 0;
  const bench::LoopTime loop;
  for (auto _ : state) {
    reference.Reset();
    for (int32_t t = 0; t < kFrames; ++t) reference.ProcessFrame(t);
    frames += kFrames;
    hyps += reference.hyps();
  }
  const double seconds = loop.Seconds();
  // Our one-best at the same beam.
  StdFstDecoderGraph graph(&Graph(arcs, false));
  speech_decoder::EpsilonWordSet epsilon_words;
  FstSearchOptions options(&graph, &cache, &epsilon_words, &hmms);
  FstSearch search;
  if (!search.Init(params, options).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  search.Reset();
  for (int32_t t = 0; t < kFrames; ++t) search.ProcessFrame(DecoderFrame(t, 0));
  state.counters["same_onebest"] =
      OneBestWords(search) == reference.OneBest().first ? 1 : 0;
  if (frames > 0) state.counters["us/frame"] = 1e6 * seconds / static_cast<double>(frames);
  state.counters["hmm_hyps/s"] =
      benchmark::Counter(static_cast<double>(hyps), benchmark::Counter::kIsRate);
  state.counters["graph_arcs"] = static_cast<double>(arcs);
}

BENCHMARK(BM_ReferenceSearch)->Apply(LargeArgs);

// Per-frame time by response type: range(2) is the response, range(3) the
// number of word tokens.
void BM_ResponseSearch(benchmark::State& state) {
  RunSearch<float>(state, false,
                   static_cast<FstSearchParams::ResponseType>(state.range(2)),
                   static_cast<int32_t>(state.range(3)), false, false);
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
