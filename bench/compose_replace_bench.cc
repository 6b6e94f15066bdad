// Expanding a compose-replace graph: a lexicon of 2,000 words (3 to 6 of 50
// phones each) as an olabel look-ahead FST, composed with a replace FST of a
// random 400-state word grammar that calls two classes of 300 words.
//
// - ComposeReplaceExpand: a session graph (Update of a read graph with
//   nothing stored beyond its start) expanded breadth-first, every state and
//   arc computed lazily.
// - OpenFstLazyCompose: OpenFst's own lazy ComposeFst with the same matchers
//   and filter chain over a ReplaceFst of the same FSTs (default state table
//   and cache store), expanded the same way; caches without garbage
//   collection (library_gc:0, as the compose-replace FST) and with OpenFst's
//   default collection (library_gc:1).
// - ComposeReplaceStored: the same walk over a session graph of a read graph
//   that stores the whole expansion, so every state is answered from it.
//
// - CompactLeftExpand / ConstLeftUnweightedExpand: ComposeReplaceExpand over
//   an unweighted copy of the lexicon, as the compact-const look-ahead FST
//   (8-byte packed arcs, compact reachability blocks) and as the const
//   look-ahead FST; the left_bytes counter is the left FST's image size.
//
// - PrewalkComposeExpand / PrewalkComposeStored: a "prewalk_compose_const"
//   stored composition of a 1,000-word two-phone lexicon with a 20,000-state
//   word grammar (about 10^5 composed states), walked breadth-first: a
//   deep copy of one composed from its components, every state expanded,
//   against a deep copy of one read from a file that stores every state. The
//   ratio of the two walk times is printed when the program ends.
//
// Graph construction is not timed; states and arcs per second are counters.
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/fst/prewalk/compose-io-test-util.h"
#include "speech/fst/prewalk/compose-replace-compact.h"
#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/portable/fst/compact/testing/compact_reachable_builder.h"

namespace {

using compose_replace_testing::FstPairs;
using compose_replace_testing::Graph;
using compose_replace_testing::Walked;
using Label = nlp_fst::StdArc::Label;
using StateId = nlp_fst::StdArc::StateId;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

constexpr Label kWords = 2000;
constexpr Label kPhones = 50;
constexpr int kRootStates = 400;
constexpr int kArcsPerRootState = 12;
constexpr int kClassEntries = 300;
constexpr Label kRoot = 1000000;
constexpr Label kFirstClass = 900001;
constexpr int kClasses = 2;

// Word w is spelt with 3 to 6 random phones; its label is on the first arc,
// with a small weight unless unweighted.
StdVectorFst Lexicon(std::mt19937* rng, bool weighted = true) {
  std::uniform_int_distribution<Label> phone(1, kPhones);
  std::uniform_int_distribution<int> length(3, 6);
  StdVectorFst lexicon;
  const auto loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, 0.0);
  for (Label w = 1; w <= kWords; ++w) {
    const int n = length(*rng);
    auto s = loop;
    for (int i = 0; i < n; ++i) {
      const auto next = i + 1 == n ? loop : lexicon.AddState();
      lexicon.AddArc(s, StdArc(phone(*rng), i == 0 ? w : 0,
                               i == 0 && weighted ? 0.01f : 0.0f, next));
      s = next;
    }
  }
  nlp_fst::ArcSort(&lexicon, nlp_fst::OLabelCompare<StdArc>());
  return lexicon;
}

StdVectorFst ClassFst(std::mt19937* rng) {
  std::uniform_int_distribution<Label> word(1, kWords);
  StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(1, 0.0);
  for (int k = 0; k < kClassEntries; ++k) {
    const Label w = word(*rng);
    fst.AddArc(0, StdArc(w, w, 0.3f, 1));
  }
  return fst;
}

// The FSTs of the benchmark, made once.
struct Setup {
  explicit Setup(bool weighted = true) {
    std::mt19937 rng(11);
    left = std::make_unique<nlp_fst::StdOLabelLookAheadFst>(Lexicon(&rng, weighted));
    root = compose_replace_testing::RandomGrammar(kRootStates, kArcsPerRootState, kWords,
                                                  kFirstClass, kClasses, 5, &rng);
    compose_replace_testing::PrepareRightFst(*left, &root);
    for (int c = 0; c < kClasses; ++c) {
      classes.push_back(ClassFst(&rng));
      compose_replace_testing::PrepareRightFst(*left, &classes.back());
    }
    pairs = {{kRoot, &root}};
    for (int c = 0; c < kClasses; ++c) pairs.emplace_back(kFirstClass + c, &classes[c]);
    for (int c = 0; c < kClasses; ++c) keep_classes.emplace_back(kFirstClass + c, nullptr);
  }

  std::unique_ptr<nlp_fst::StdOLabelLookAheadFst> left;
  StdVectorFst root;
  std::vector<StdVectorFst> classes;
  FstPairs pairs;         // root first
  FstPairs keep_classes;  // Update pairs that keep the file's class FSTs
};

const Setup& TheSetup() {
  static const Setup* const setup = new Setup;
  return *setup;
}

const Setup& UnweightedSetup() {
  static const Setup* const setup = new Setup(/*weighted=*/false);
  return *setup;
}

// Walks every state reachable from the start breadth-first, asking each for
// its final weight and arcs.
Walked Walk(const nlp_fst::StdFst& fst) {
  return compose_replace_testing::ExpandStates(fst, std::numeric_limits<int64_t>::max());
}

// A read composition of the setup's FSTs whose file stores the expansion of
// its first `stored` states.
std::unique_ptr<Graph> ReadGraph(int stored) {
  const Setup& setup = TheSetup();
  Graph::AccumulatorPairs accumulators;
  for (const auto& [label, fst] : setup.pairs) {
    auto* accumulator = label == kRoot ? new Graph::Accumulator(20, 10)
                                       : new Graph::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  Graph::Options opts;
  opts.root = kRoot;
  Graph graph(*setup.left, setup.pairs, opts,
              new Graph::Store(nlp_fst::CacheOptions()), new Graph::StateTable(),
              new Graph::ReplaceStateTable(setup.pairs, kRoot), accumulators);
  compose_replace_testing::ExpandStates(graph, stored);
  return compose_replace_testing::ReadImage(compose_replace_testing::Image(graph));
}

void SetCounters(benchmark::State& state, const Walked& walked) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["states"] = static_cast<double>(walked.states);
  state.counters["arcs"] = static_cast<double>(walked.arcs);
  state.counters["states/s"] = benchmark::Counter(walked.states * iterations,
                                                  benchmark::Counter::kIsRate);
  state.counters["arcs/s"] = benchmark::Counter(walked.arcs * iterations,
                                                benchmark::Counter::kIsRate);
}

// Walks a session graph of `shared` per iteration; only the walk is timed.
void WalkSessions(benchmark::State& state, const Graph& shared) {
  const Setup& setup = TheSetup();
  Walked walked;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Graph> session(shared.Update(setup.keep_classes, true));
    state.ResumeTiming();
    walked = Walk(*session);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  SetCounters(state, walked);
}

void BM_ComposeReplaceExpand(benchmark::State& state) {
  const std::unique_ptr<Graph> shared = ReadGraph(1);
  WalkSessions(state, *shared);
}
BENCHMARK(BM_ComposeReplaceExpand)->Unit(benchmark::kMillisecond);

void BM_ComposeReplaceStored(benchmark::State& state) {
  const std::unique_ptr<Graph> shared = ReadGraph(1 << 30);
  WalkSessions(state, *shared);
}
BENCHMARK(BM_ComposeReplaceStored)->Unit(benchmark::kMillisecond);

// The left FST's image size.
template <class F>
double ImageBytes(const F& fst) {
  std::ostringstream strm;
  fst.Write(strm, nlp_fst::FstWriteOptions());
  return static_cast<double>(strm.str().size());
}

// A read graph of the unweighted setup over the left FST `left`, storing
// its start only, and session walks over it as WalkSessions.
template <class G>
void WalkUnweighted(benchmark::State& state, const typename G::LeftFst& left) {
  const Setup& setup = UnweightedSetup();
  typename G::AccumulatorPairs accumulators;
  for (const auto& [label, fst] : setup.pairs) {
    auto* accumulator = label == kRoot ? new typename G::Accumulator(20, 10)
                                       : new typename G::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  typename G::Options opts;
  opts.root = kRoot;
  G graph(left, setup.pairs, opts, new typename G::Store(nlp_fst::CacheOptions()),
          new typename G::StateTable(), new typename G::ReplaceStateTable(setup.pairs, kRoot),
          accumulators);
  compose_replace_testing::ExpandStates(graph, 1);
  std::ostringstream image;
  graph.Write(image, nlp_fst::FstWriteOptions());
  std::istringstream in(image.str());
  const std::unique_ptr<G> shared(G::Read(in, nlp_fst::FstReadOptions()));
  if (shared == nullptr) {
    state.SkipWithError("the graph does not read back");
    return;
  }
  Walked walked;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<G> session(shared->Update(setup.keep_classes, true));
    state.ResumeTiming();
    walked = Walk(*session);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  SetCounters(state, walked);
  state.counters["left_bytes"] = ImageBytes(left);
}

void BM_ConstLeftUnweightedExpand(benchmark::State& state) {
  WalkUnweighted<Graph>(state, *UnweightedSetup().left);
}
BENCHMARK(BM_ConstLeftUnweightedExpand)->Unit(benchmark::kMillisecond);

void BM_CompactLeftExpand(benchmark::State& state) {
  static const auto* const left =
      compact_testing::CompactConstOf(*UnweightedSetup().left).release();
  if (left == nullptr) {
    state.SkipWithError("the lexicon does not pack");
    return;
  }
  WalkUnweighted<nlp_fst::CompactComposeReplaceFst>(state, *left);
}
BENCHMARK(BM_CompactLeftExpand)->Unit(benchmark::kMillisecond);

// OpenFst's lazy composition with the compose-replace matchers and filters,
// over OpenFst's default ReplaceFst.
using OfRight = nlp_fst::ReplaceFst<StdArc>;
using OfReplaceTable = nlp_fst::DefaultReplaceStateTable<StdArc>;
using OfAccumulator =
    nlp_fst::ReplaceAccumulator<nlp_fst::FastLogAccumulator<StdArc>, OfReplaceTable>;
using OfReachable = nlp_fst::LabelReachable<StdArc, OfAccumulator, Graph::ReachableData>;
using OfMatcher1 =
    nlp_fst::LabelLookAheadMatcher<nlp_fst::SortedMatcher<Graph::LeftUnderlyingFst>,
                                   Graph::LeftMatcher::kFlags, OfAccumulator, OfReachable>;
using OfMatcher2 = nlp_fst::SortedMatcher<OfRight>;
using OfFilter = nlp_fst::PushLabelsComposeFilter<
    nlp_fst::PushWeightsComposeFilter<
        nlp_fst::LookAheadComposeFilter<
            nlp_fst::AltSequenceComposeFilter<OfMatcher1, OfMatcher2>, OfMatcher1,
            OfMatcher2, nlp_fst::MATCH_OUTPUT>,
        OfMatcher1, OfMatcher2, nlp_fst::MATCH_OUTPUT>,
    OfMatcher1, OfMatcher2, nlp_fst::MATCH_OUTPUT>;

// Everything an OpenFst composition is built from; the composition refers
// to the replace FST's state table and the accumulators.
struct OpenFstGraph {
  // With `library_gc`, both caches keep OpenFst's default garbage
  // collection; otherwise they collect nothing, as the compose-replace FST.
  OpenFstGraph(const Setup& setup, bool library_gc) {
    nlp_fst::ReplaceFstOptions<StdArc> ropts(kRoot);
    if (!library_gc) ropts.gc = false;
    replace = std::make_unique<OfRight>(setup.pairs, ropts);
    std::vector<nlp_fst::FastLogAccumulator<StdArc>*> per_pair;
    for (const auto& [label, fst] : setup.pairs) {
      auto* accumulator = label == kRoot ? new nlp_fst::FastLogAccumulator<StdArc>(20, 10)
                                         : new nlp_fst::FastLogAccumulator<StdArc>(10, 1);
      accumulator->Init(*fst);
      per_pair.push_back(accumulator);
    }
    auto* accumulator = new OfAccumulator(per_pair);
    accumulator->Init(setup.pairs, &replace->GetStateTable());
    std::shared_ptr<Graph::ReachableData> data;
    if (setup.left->GetSharedAddOn()) data = setup.left->GetSharedAddOn()->SharedSecond();
    auto* matcher1 = new OfMatcher1(setup.left->GetFst(), nlp_fst::MATCH_OUTPUT,
                                    std::move(data), accumulator);
    nlp_fst::CacheOptions cache_opts;
    if (!library_gc) cache_opts.gc = false;
    nlp_fst::ComposeFstImplOptions<OfMatcher1, OfMatcher2, OfFilter> copts(
        cache_opts, matcher1, nullptr);
    compose = std::make_unique<nlp_fst::ComposeFst<StdArc>>(setup.left->GetFst(),
                                                            *replace, copts);
  }

  std::unique_ptr<OfRight> replace;
  std::unique_ptr<nlp_fst::ComposeFst<StdArc>> compose;
};

void BM_OpenFstLazyCompose(benchmark::State& state) {
  const Setup& setup = TheSetup();
  Walked walked;
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<OpenFstGraph>(setup, state.range(0) != 0);
    state.ResumeTiming();
    walked = Walk(*graph->compose);
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  SetCounters(state, walked);
}
BENCHMARK(BM_OpenFstLazyCompose)->ArgName("library_gc")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stored-composition rows.
const compose_io_testing::Components& StoredComponents() {
  static const auto* components =
      new compose_io_testing::Components(compose_io_testing::MakeComponents(1000, 20000, 5, 11));
  return *components;
}

// Seconds per walk of the two rows, and the note printed at exit.
struct StoredRatio {
  double expand_seconds = 0;
  double stored_seconds = 0;
  ~StoredRatio() {
    if (expand_seconds <= 0 || stored_seconds <= 0) return;
    std::printf("stored composition: stored states served %.1fx faster than expanded (%.2f ms "
                "against %.2f ms per walk; target 10x)\n",
                expand_seconds / stored_seconds, stored_seconds * 1e3, expand_seconds * 1e3);
  }
} stored_ratio;

// Walks a deep copy of `composition` per iteration; only the walk is timed.
double WalkCopies(benchmark::State& state, const nlp_fst::PrewalkComposeConstFst& composition) {
  Walked walked;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<nlp_fst::PrewalkComposeConstFst> copy(composition.Copy(true));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    walked = Walk(*copy);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  SetCounters(state, walked);
  return seconds / static_cast<double>(state.iterations());
}

void BM_PrewalkComposeExpand(benchmark::State& state) {
  const auto composition =
      compose_io_testing::Build<nlp_fst::PrewalkComposeConstFst>(StoredComponents());
  stored_ratio.expand_seconds = WalkCopies(state, *composition);
}
BENCHMARK(BM_PrewalkComposeExpand)->Unit(benchmark::kMillisecond);

void BM_PrewalkComposeStored(benchmark::State& state) {
  std::string image;
  {
    const auto composition =
        compose_io_testing::Build<nlp_fst::PrewalkComposeConstFst>(StoredComponents());
    Walk(*composition);
    image = compose_io_testing::Image(*composition);
  }
  std::istringstream strm(image);
  const std::unique_ptr<nlp_fst::PrewalkComposeConstFst> read(
      nlp_fst::PrewalkComposeConstFst::Read(strm, nlp_fst::FstReadOptions("stored")));
  if (read == nullptr) {
    state.SkipWithError("the stored composition did not read back");
    return;
  }
  state.counters["stored"] =
      static_cast<double>(compose_io_testing::StoredStates(read->GetCacheStore()));
  stored_ratio.stored_seconds = WalkCopies(state, *read);
}
BENCHMARK(BM_PrewalkComposeStored)->Unit(benchmark::kMillisecond);

}  // namespace
