// Setting up the decoder graph of one session ("DynamicDecoderGraph") over a
// shared compose-replace graph whose stored expansion holds about 10^6 (and,
// for comparison, 10^5) arcs, with three class FSTs of 1,000 entries each.
// Timed per session: the whole build (word list, class preparation, Update,
// storing), and its parts on their own: the word list, the preparation of
// the three class FSTs, and Update. Prints the median and the 99th
// percentile over 100 sessions.
//
// Usage: dynamic_decoder_graph_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/fst/prewalk/compose-replace-test-util.h"
#include "speech/vesko3/fst/dynamic_decoder_graph.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace {

using compose_replace_testing::Graph;
using Clock = std::chrono::steady_clock;
using Label = nlp_fst::StdArc::Label;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

constexpr int kSessions = 100;
constexpr Label kWords = 2000;
constexpr int kClasses = 3;
constexpr int kClassEntries = 1000;
// Labels share one number space in the graph: words take 1 to 2000, classes 900001 to 900003 and
// the root 1000000. Raising kWords or kClasses must keep these ranges apart.
constexpr Label kRoot = 1000000;
constexpr Label kFirstClass = 900001;
constexpr int kArcsPerRootState = 10;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The lexicon: word w is spelt with the phones 2w-1, 2w.
StdVectorFst Lexicon() {
  // One state serves as start, end and hub: each word leaves it on its first phone and returns on
  // its second, so words can follow one another freely.
  StdVectorFst lexicon;
  const auto loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, 0.0);
  for (Label w = 1; w <= kWords; ++w) {
    const auto mid = lexicon.AddState();
    // The word label sits on the first phone's arc and the second arc outputs epsilon (0), so word
    // 3 reads phones 5 and 6 and outputs 3 once.
    lexicon.AddArc(loop, StdArc(2 * w - 1, w, 0.01f, mid));
    lexicon.AddArc(mid, StdArc(2 * w, 0, 0.0f, loop));
  }
  return lexicon;
}

// All entries are parallel arcs from state 0 to state 1, so a path through the class takes exactly
// one entry.
StdVectorFst ClassFst(float weight) {
  StdVectorFst fst;
  fst.AddState();
  fst.AddState();
  fst.SetStart(0);
  fst.SetFinal(1, 0.0);
  for (Label k = 1; k <= kClassEntries; ++k) fst.AddArc(0, StdArc(k, k, weight, 1));
  return fst;
}

// Expands the graph breadth-first until about target arcs are stored;
// returns how many.
size_t ExpandArcs(const nlp_fst::StdFst& fst, size_t target) {
  // The state limit is set out of reach, which leaves the arc target as the only bound.
  return compose_replace_testing::ExpandStates(fst, std::numeric_limits<int64_t>::max(),
                                               static_cast<int64_t>(target))
      .arcs;
}

struct Figures {
  std::vector<double> whole, words, classes, update;
};

// Takes its own copy, so sorting leaves the caller's figures in session order. v must not be
// empty. With 100 values the median is v[50] and the 99th percentile is v[(9900 + 99) / 100 - 1] =
// v[98], the second largest.
void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-22s median %8.3f ms   p99 %8.3f ms\n", what, v[v.size() / 2],
              v[(v.size() * 99 + 99) / 100 - 1]);
}

void Run(size_t target_arcs, int root_states) {
  // The fixed seed keeps the random grammar the same from run to run, so timings can be compared.
  std::mt19937 rng(17);
  compose_replace_testing::GraphParts parts;
  parts.left = std::make_unique<nlp_fst::StdOLabelLookAheadFst>(Lexicon());
  parts.root = compose_replace_testing::RandomGrammar(root_states, kArcsPerRootState, kWords,
                                                      kFirstClass, kClasses, 7, &rng);
  // The root and class FSTs are prepared against the lexicon's lookahead FST, so parts.left has to
  // exist before them and stay the same one afterwards.
  compose_replace_testing::PrepareRightFst(*parts.left, &parts.root);
  for (int c = 0; c < kClasses; ++c) {
    StdVectorFst fst = ClassFst(0.3f);
    compose_replace_testing::PrepareRightFst(*parts.left, &fst);
    parts.classes.emplace_back(kFirstClass + c, std::move(fst));
  }
  // BuildGraph takes the root label from the test graph; use our own.
  const compose_replace_testing::FstPairs file_pairs = [&] {
    // The pairs point into parts, so parts.classes must not grow after this, or its elements could
    // move.
    compose_replace_testing::FstPairs pairs = {{kRoot, &parts.root}};
    for (const auto& [label, fst] : parts.classes) pairs.emplace_back(label, &fst);
    return pairs;
  }();
  Graph::AccumulatorPairs accumulators;
  for (const auto& [label, fst] : file_pairs) {
    auto* accumulator = label == kRoot ? new Graph::Accumulator(20, 10)
                                       : new Graph::Accumulator(10, 1);
    accumulator->Init(*fst);
    accumulators.emplace_back(label, accumulator);
  }
  Graph::Options opts;
  opts.root = kRoot;
  // Held by a raw pointer until the shared manager takes it below; clg stays usable for Update
  // because that manager lives to the end of Run.
  auto* clg = new Graph(*parts.left, file_pairs, opts,
                        new Graph::Store(nlp_fst::CacheOptions()),
                        new Graph::StateTable(),
                        new Graph::ReplaceStateTable(file_pairs, kRoot), accumulators);
  // Filling the store is timed apart and done before the first session, so the session figures
  // don't include it.
  const auto expand_start = Clock::now();
  const size_t stored = ExpandArcs(*clg, target_arcs);
  const double expand_ms = Ms(Clock::now() - expand_start);

  vesko::ResourceManager shared;
  // std::any remembers the exact type put in, hence the explicit conversion to a pointer to const
  // StdFst; the symbol tables are wrapped the same way.
  shared.StoreResource("clg", std::any(std::shared_ptr<const nlp_fst::StdFst>(clg)));
  auto main = std::make_shared<nlp_fst::SymbolTable>("main");
  main->AddSymbol("<eps>", 0);
  for (Label w = 1; w <= kWords; ++w) main->AddSymbol("w" + std::to_string(w), w);
  for (int c = 0; c < kClasses; ++c) {
    // Ties the class name to the label used in the graph: "$C1" gets 900002, and the replace pairs
    // below refer to it by that name.
    main->AddSymbol("$C" + std::to_string(c), kFirstClass + c);
  }
  shared.StoreResource("main", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(main)));
  auto class_symbols = std::make_shared<nlp_fst::SymbolTable>("class");
  class_symbols->AddSymbol("<eps>", 0);
  for (Label k = 1; k <= kClassEntries; ++k) {
    // Class ids differ from the main table's: entry 3 is "w5", which is 5 there. The last entry is
    // "w1999", so each spelling is also a main word.
    class_symbols->AddSymbol("w" + std::to_string(k * 2 - 1), k);
  }
  shared.StoreResource("class_syms", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(
                                         class_symbols)));
  auto unique_prons = std::make_shared<StdVectorFst>();
  unique_prons->SetStart(unique_prons->AddState());
  unique_prons->SetFinal(0, 0.0);
  for (Label w = 1; w <= kWords; ++w) unique_prons->AddArc(0, StdArc(w, w, 0.0, 0));
  // Only the input side is relabeled to match the lexicon's lookahead labels; the output side
  // keeps the main table's word ids. Sorting by output label comes last so that relabeling can't
  // upset the order.
  nlp_fst::LabelLookAheadRelabeler<StdArc>::Relabel(unique_prons.get(), *parts.left, true);
  nlp_fst::ArcSort(unique_prons.get(), nlp_fst::OLabelCompare<StdArc>());
  shared.StoreResource("unique_prons",
                       std::any(std::shared_ptr<const nlp_fst::StdFst>(unique_prons)));
  // The session's classes are stored unprepared, with class_syms ids and weights 0.1, 0.2 and 0.3,
  // unlike the 0.3 used for all classes in the shared graph.
  for (int c = 0; c < kClasses; ++c) {
    shared.StoreResource("class" + std::to_string(c),
                         std::any(std::shared_ptr<const nlp_fst::StdFst>(
                             new StdVectorFst(ClassFst(0.1f * (c + 1))))));
  }

  vesko::Params params;
  auto* p = params.MutableExtension(vesko::DynamicDecoderGraphParams::id);
  p->set_clg_replace_resource("clg");
  p->set_symbols_resource("main");
  p->set_unique_prons_fst_resource("unique_prons");
  for (int c = 0; c < kClasses; ++c) {
    auto* pair = p->add_replace_pair();
    pair->set_non_terminal("$C" + std::to_string(c));
    pair->set_fst_resource("class" + std::to_string(c));
    pair->set_symbols_resource("class_syms");
  }
  vesko::ResourceDef def;
  def.set_name("g");
  def.set_classname("DynamicDecoderGraph");

  Figures figures;
  for (int i = 0; i < kSessions; ++i) {
    // A new manager per session means nothing built is reused from the last one. It is destroyed
    // at the end of the iteration, after the last clock reading, so teardown isn't timed.
    vesko::ResourceManager session;
    session.set_parent(&shared);
    const auto start = Clock::now();
    // The definition carries no params; the session's are merged in.
    const vesko::Res status =
        vesko::ResourceManager::BuildSessionResource(def, params, &session);
    figures.whole.push_back(Ms(Clock::now() - start));
    if (!status.ok()) {
      std::printf("session build failed: %s\n", status.Message());
      return;
    }

    const auto t0 = Clock::now();
    speech::UnionSymbolTable words("merged_symbols");
    words.AddTable(*main);
    const auto t1 = Clock::now();
    // Owns the prepared FSTs while pairs holds plain pointers to them; the unique_ptrs keep those
    // addresses fixed as the vector grows.
    std::vector<std::unique_ptr<StdVectorFst>> prepared;
    Graph::FstPairs pairs;
    for (int c = 0; c < kClasses; ++c) {
      const nlp_fst::StdFst* fst = nullptr;
      shared.GetResource("class" + std::to_string(c), &fst);
      // Preparation changes the FST in place, so it works on a copy of the shared one. The lookup
      // and the copy count towards the class figure.
      prepared.push_back(std::make_unique<StdVectorFst>(*fst));
      vesko::PrepareReplacementFst(shared, *unique_prons, *main, p->replace_pair(c),
                                   prepared.back().get(), &words);
      // Only the classes are listed, under the labels they have in the shared graph; the root is
      // not replaced.
      pairs.emplace_back(kFirstClass + c, prepared.back().get());
    }
    const auto t2 = Clock::now();
    std::unique_ptr<Graph> graph(clg->Update(pairs, true));
    const auto t3 = Clock::now();
    figures.words.push_back(Ms(t1 - t0));
    figures.classes.push_back(Ms(t2 - t1));
    figures.update.push_back(Ms(t3 - t2));
  }
  std::printf("stored expansion: %zu arcs (root %d states, %d arcs; expanded in %.0f ms)\n",
              stored, root_states, root_states * kArcsPerRootState, expand_ms);
  Report("whole session build", figures.whole);
  Report("word list", figures.words);
  Report("class preparation (3)", figures.classes);
  Report("Update", figures.update);
}

}  // namespace

int main() {
  // The root grows with the target: 60000 states of 10 arcs for 10^6 stored arcs, and a tenth of
  // both in the second run.
  Run(1000000, 60000);
  Run(100000, 6000);
  return 0;
}
