/*
 * Checks the expanded-graph search against the HMM-expanding search and pins down its pruning,
 * start-up errors and record handling. The comparison tests build one graph over HMM labels,
 * expand it to acoustic-state arcs, and run both searches over the same score table, so words,
 * cost and finality must agree. The prospective-pruning tests use hand-made costs and a backtrace
 * that answers reachability from a script, so decisions can be counted one by one. Each search
 * follows the same order: collaborators are set, then Initialize, Reset and the frames in
 * sequence. Graph, score table and backtrace are held by pointer and must outlive the search
 * space.
 */
#include "speech/decoder2/expanded_search_space.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/hmm_search_space.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/decoder2/internal/prospective_backtrace.h"
#include "speech/decoder2/onebest_backtrace.h"
#include "speech/decoder2/rescoring/testing/scripted_rescoring_lm.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using search_testing::VectorHmmList;

// Serves acoustic costs from a table indexed by frame, then by acoustic state. A frame or state
// outside the table throws from at(), so a search that runs too far or reads a wrong state ends
// the test instead of reading stray memory.
class TableScoreCache : public speech::ScoreCacheInterface {
 public:
  TableScoreCache(std::vector<std::vector<float>> costs, int32_t scale)
      : costs_(std::move(costs)), scale_(scale) {}
  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override {
    return costs_.at(frame).at(state);
  }
  int32_t GetIntegerScore(int32_t frame, int32_t state) override {
    // Rounding instead of truncating matters because a float such as 1.3f times 10 need not be
    // exactly 13. With costs in tenths and scale 10, integer and float searches therefore see the
    // same costs.
    return static_cast<int32_t>(std::lround(GetScore(frame, state) * scale_));
  }
  // The whole table counts as ready whatever is asked, so a search never has to wait for scores.
  int32_t NumFramesReady(bool, int32_t) override {
    return static_cast<int32_t>(costs_.size());
  }
  int32_t NumStates() const override {
    // The first row gives the width for all frames, so the table needs at least one row and rows
    // of equal length.
    return static_cast<int32_t>(costs_.at(0).size());
  }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return scale_; }
  // Scale 1 stands for float scores; any other scale announces integer scores.
  bool UsesIntegerScores() const override { return scale_ != 1; }

 private:
  std::vector<std::vector<float>> costs_;
  int32_t scale_;
};

constexpr int32_t kEpsilonWord = 5;
// The last of the ten columns that RandomCosts fills. No HMM in the one-state list uses it except
// the loop entry, so the loop has a cost of its own there.
constexpr int32_t kLoopAcousticState = 9;

// A few words, a silence loop, input-epsilon arcs with and without words,
// final weights; weights are multiples of 0.1.
StdVectorFst ToyGraph() {
  // The input-epsilon arcs lead from 1 to 2 and from 3 to 0, so they form no cycle without an
  // emitting arc between them. Emitting labels stay within 1 to 5, which the HMM lists of the
  // tests must cover.
  StdVectorFst g;
  for (int i = 0; i < 4; ++i) g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(1, 0, 0.5f, 0));
  g.AddArc(0, StdArc(2, 1, 1.2f, 1));
  g.AddArc(0, StdArc(3, 2, 0.7f, 1));
  g.AddArc(1, StdArc(4, 0, 0.3f, 2));
  // This arc and the next are parallel epsilon arcs: 1.5 without a word against 0.9 with the
  // epsilon word. The choice between them shows whether both searches treat such words alike.
  g.AddArc(1, StdArc(0, 0, 1.5f, 2));
  g.AddArc(1, StdArc(0, kEpsilonWord, 0.9f, 2));
  g.AddArc(2, StdArc(5, 4, 0.4f, 3));
  g.AddArc(2, StdArc(1, 0, 0.2f, 3));
  g.AddArc(3, StdArc(2, 7, 0.8f, 1));
  g.AddArc(3, StdArc(0, 0, 0.1f, 0));
  g.AddArc(3, StdArc(0, 6, 0.6f, 0));
  g.SetFinal(3, 0.25f);
  g.SetFinal(2, 1.0f);
  return g;
}

// Works on its own copy, so the caller's graph keeps its weights. Rounding is half away from zero:
// a final weight of 0.25 at factor 10 becomes 2.5 and then 3. Graphs that are to be compared must
// both go through here, so that they round the same way.
StdVectorFst Scaled(StdVectorFst g, float factor) {
  for (int s = 0; s < g.NumStates(); ++s) {
    for (fst::MutableArcIterator<StdVectorFst> it(&g, s); !it.Done();
         it.Next()) {
      StdArc arc = it.Value();
      arc.weight = std::round(arc.weight.Value() * factor);
      it.SetValue(arc);
    }
    // Zero is the infinite weight of a state that is not final; such states are skipped and stay
    // non-final.
    if (g.Final(s) != StdArc::Weight::Zero()) {
      g.SetFinal(s, std::round(g.Final(s).Value() * factor));
    }
  }
  return g;
}

// The graph over HMM labels expanded to acoustic-state arcs (label = state
// + 2): an arc becomes a chain with its weight on the first arc and its
// word on the last.
StdVectorFst ExpandToAcousticStates(const StdVectorFst& g,
                                    const VectorHmmList& hmms) {
  StdVectorFst e;
  // The original states are copied first, so they keep their numbers and each arc's nextstate
  // stays valid. The inner states of the chains are appended after them.
  for (int s = 0; s < g.NumStates(); ++s) {
    e.AddState();
    e.SetFinal(s, g.Final(s));
  }
  e.SetStart(g.Start());
  for (int s = 0; s < g.NumStates(); ++s) {
    for (fst::ArcIterator<StdVectorFst> it(g, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      // Input-epsilon arcs consume no frame and have no HMM, so they are copied with their weight
      // and word.
      if (arc.ilabel == 0) {
        e.AddArc(s, arc);
        continue;
      }
      const speech::HmmEntry& hmm = hmms.GetHmm(arc.ilabel);
      int from = s;
      for (int i = 0; i < hmm.num_states; ++i) {
        const bool last = i + 1 == hmm.num_states;
        // Inner states get no final weight, so a path cannot end in the middle of an HMM.
        const int to = last ? arc.nextstate : e.AddState();
        // With states {4, 5, 6}, an arc with label 3, word 2 and weight 0.7 becomes three arcs
        // with labels 6, 7 and 8. The first carries 0.7 and the last carries word 2, so the path
        // total and the word sequence do not change.
        e.AddArc(from, StdArc(hmm.states[i] + 2, last ? arc.olabel : 0,
                              i == 0 ? arc.weight.Value() : 0.0f, to));
        from = to;
      }
    }
  }
  return e;
}

std::vector<std::vector<float>> RandomCosts(int32_t frames, uint32_t seed) {
  // A fixed seed makes the table repeatable, and both searches of a comparison read the same one.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> cost(0.0f, 4.0f);
  std::vector<std::vector<float>> costs(frames, std::vector<float>(10));
  for (auto& frame : costs) {
    // Costs are rounded to tenths, so at scale 10 they become whole numbers and the integer search
    // loses nothing.
    for (float& c : frame) c = std::round(cost(random) * 10) / 10;
  }
  return costs;
}

// The outcome of one run: the words of the first result entry in spoken order, the cost and
// finality from GetResult, and the number of active arcs after each frame.
struct RunResult {
  std::vector<int32_t> words;
  float cost = 0;
  bool final = false;
  std::vector<int32_t> active;
};

// Runs a search space over `frames` frames with its own backtrace.
RunResult RunSpace(AbstractSearchSpace* space, Backtrace* backtrace,
             speech::ScoreCacheInterface* cache, const VectorHmmList* hmms,
             const EpsilonWordSet* epsilon_words, const FstSearchParams& params,
             int32_t frames, const std::function<int32_t()>& active) {
  SearchCollaborators c;
  c.score_cache = cache;
  c.backtrace = backtrace;
  c.hmm_list = hmms;
  c.epsilon_words = epsilon_words;
  // The collaborators must be in place before Initialize, and Reset must follow it, since the
  // first frame starts from the state that Reset sets up.
  space->SetCollaborators(c);
  backtrace->Init(params);
  EXPECT_FALSE(space->Initialize(params).IsError());
  space->Reset();
  RunResult run;
  for (int32_t t = 0; t < frames; ++t) {
    space->ProcessFrame(DecoderFrame(t, 0));
    // The count comes through a callable because the two searches compared have different concrete
    // types, while this function sees their common base.
    run.active.push_back(active());
  }
  std::vector<Trace*> entries;
  float final_cost = 0;
  run.final = space->GetResult(true, &entries, &run.cost, &final_cost);
  // With no surviving entry the word list stays empty, which the callers' checks then report.
  if (!entries.empty()) {
    // Traces link backwards from the end of the utterance, so each word goes in at the front.
    // Traces without a word have an olabel of 0 and are passed over.
    for (const Trace* t = entries[0]; t != nullptr; t = t->predecessor) {
      if (t->olabel > 0) run.words.insert(run.words.begin(), t->olabel);
    }
  }
  return run;
}

// One configuration of the comparison. An implicit loop is combined with one-state HMMs, because
// the reference models it as a one-state HMM arc on each graph state.
struct AgreementCase {
  const char* name;
  bool int_scores;
  bool single_state_hmms;
  bool implicit_loop;
};

// Both searches get the same graph in two forms. The reference expands HMMs while searching; the
// tested space receives the chains already laid out as arcs.
TEST(ExpandedSearchSpaceTest, AgreesWithTheHmmExpandingSearch) {
  const std::vector<AgreementCase> cases = {
      {"float, HMM chains", false, false, false},
      {"int, HMM chains", true, false, false},
      {"float, one-state HMMs", false, true, false},
      {"int, one-state HMMs", true, true, false},
      {"float, implicit loop", false, true, true},
      {"int, implicit loop", true, true, true},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Graph weights, penalties and acoustic costs here are mostly tenths, so a scale of 10 turns
    // them into whole units.
    const int32_t scale = c.int_scores ? 10 : 1;
    // Arc labels index this list from 0, and entry 0 belongs to the epsilon label. In the
    // one-state list label 6 therefore selects the loop's acoustic state.
    VectorHmmList hmms = c.single_state_hmms
        ? VectorHmmList({{0}, {1}, {2}, {3}, {4}, {5}, {kLoopAcousticState}})
        : VectorHmmList({{0}, {1}, {2, 3}, {4, 5, 6}, {7}, {8, 9}});
    StdVectorFst hmm_graph = ToyGraph();
    FstSearchParams params;
    // The beam is far wider than the spread of costs: 40 frames of at most 4.0 add up to 160, or
    // 1600 at scale 10. Differences in pruning therefore cannot hide or cause a disagreement.
    params.set_local_beam(c.int_scores ? 50000 : 1e10f);
    params.set_word_pen(0.3f);
    params.set_loop_pen(0.2f);
    // The implicit loop leaves its state without a forward step.
    params.set_next_pen(c.implicit_loop ? 0.0f : 0.1f);
    if (c.int_scores) params.set_score_type(FstSearchParams::INT);
    // The expansion has to come before the loop arcs are added below. Otherwise the expanded graph
    // would hold explicit loops as well as the implicit ones, and the active counts would differ.
    StdVectorFst expanded = ExpandToAcousticStates(hmm_graph, hmms);
    if (c.implicit_loop) {
      // The loop model as explicit one-state HMM arcs of the loop penalty.
      for (int s = 0; s < hmm_graph.NumStates(); ++s) {
        hmm_graph.AddArc(s, StdArc(6, 0, params.loop_pen(), s));
      }
      params.MutableExtension(ExpandedFstSearchParams::id)
          ->set_implicit_loop_model(kLoopAcousticState + 2);
    }
    if (c.int_scores) {
      // Scaling comes last so that the loop arcs are included: their weight of 0.2 becomes 2. Both
      // graphs are scaled, with the same rounding.
      hmm_graph = Scaled(hmm_graph, scale);
      expanded = Scaled(expanded, scale);
    }
    EpsilonWordSet epsilon_words;
    epsilon_words.insert(kEpsilonWord);
    TableScoreCache cache(RandomCosts(40, 7), scale);
    StdFstDecoderGraph hmm_decoder_graph(&hmm_graph);
    StdFstDecoderGraph expanded_decoder_graph(&expanded);
    // Each search has its own backtrace, so the traces of one run cannot be extended or cleared by
    // the other.
    OneBestWordBacktrace hmm_backtrace;
    OneBestWordBacktrace expanded_backtrace;
    RunResult reference;
    RunResult run;
    if (c.int_scores) {
      SearchSpace<StdFstDecoderGraph, int32_t> hmm_space(&hmm_decoder_graph);
      ExpandedSearchSpace<StdFstDecoderGraph, int32_t> space(
          &expanded_decoder_graph);
      reference = RunSpace(&hmm_space, &hmm_backtrace, &cache, &hmms,
                           &epsilon_words, params, 40,
                           [&] { return hmm_space.active_arcs(); });
      run = RunSpace(&space, &expanded_backtrace, &cache, &hmms,
                     &epsilon_words, params, 40,
                     [&] { return space.active_arcs(); });
    } else {
      SearchSpace<StdFstDecoderGraph, float> hmm_space(&hmm_decoder_graph);
      ExpandedSearchSpace<StdFstDecoderGraph, float> space(
          &expanded_decoder_graph);
      reference = RunSpace(&hmm_space, &hmm_backtrace, &cache, &hmms,
                           &epsilon_words, params, 40,
                           [&] { return hmm_space.active_arcs(); });
      run = RunSpace(&space, &expanded_backtrace, &cache, &hmms,
                     &epsilon_words, params, 40,
                     [&] { return space.active_arcs(); });
    }
    // Without this, two searches that both found nothing would count as agreeing.
    ASSERT_FALSE(reference.words.empty());
    EXPECT_EQ(run.words, reference.words);
    EXPECT_EQ(run.final, reference.final);
    EXPECT_NEAR(run.cost, reference.cost, 1e-3 * scale);
    // Records are per acoustic state, entries per HMM: the counts agree
    // where every HMM has one state.
    if (c.single_state_hmms) EXPECT_EQ(run.active, reference.active);
  }
}

// An active set larger than the cache-sized buffers (so the walks fetch
// ahead): 100000 arcs fan out from the start and meet again in a final state.
TEST(ExpandedSearchSpaceTest, WideActiveSetsAgreeWithTheHmmExpandingSearch) {
  // Two arcs per fan state give about 200000 active records, each of 16 bytes.
  constexpr int32_t kFan = 100000;
  StdVectorFst hmm_graph;
  hmm_graph.AddState();
  hmm_graph.SetStart(0);
  const int32_t final_state = hmm_graph.AddState();
  hmm_graph.SetFinal(final_state, 0.0f);
  for (int32_t i = 0; i < kFan; ++i) {
    const int32_t s = hmm_graph.AddState();
    // The modulo patterns spread the arcs over five labels and 97 weights from 0 to 0.096, so
    // neighbouring records differ in score and the best path is not simply the first arc.
    hmm_graph.AddArc(0, StdArc(1 + i % 5, 0, 0.001f * (i % 97), s));
    hmm_graph.AddArc(s, StdArc(1 + i % 3, 1 + i % 7, 0.0f, final_state));
  }
  // A fan path needs just two frames, one per arc. This loop gives paths that reach the final
  // state early somewhere to go for the rest of the six frames.
  hmm_graph.AddArc(final_state, StdArc(2, 0, 0.5f, final_state));
  const VectorHmmList hmms({{0}, {1}, {2}, {3}, {4}, {5}});
  StdVectorFst expanded = ExpandToAcousticStates(hmm_graph, hmms);
  StdFstDecoderGraph hmm_decoder_graph(&hmm_graph);
  StdFstDecoderGraph expanded_decoder_graph(&expanded);
  EpsilonWordSet epsilon_words;
  TableScoreCache cache(RandomCosts(6, 5), 1);
  FstSearchParams params;
  params.set_local_beam(1e10f);
  // The limit is well above the roughly 200000 active arcs, so it does not cut the set that the
  // test wants to be wide.
  params.set_max_arcs(1000000);
  OneBestWordBacktrace hmm_backtrace;
  OneBestWordBacktrace expanded_backtrace;
  SearchSpace<StdFstDecoderGraph, float> hmm_space(&hmm_decoder_graph);
  ExpandedSearchSpace<StdFstDecoderGraph, float> space(
      &expanded_decoder_graph);
  const RunResult reference =
      RunSpace(&hmm_space, &hmm_backtrace, &cache, &hmms, &epsilon_words,
               params, 6, [&] { return hmm_space.active_arcs(); });
  const RunResult run =
      RunSpace(&space, &expanded_backtrace, &cache, &hmms, &epsilon_words,
               params, 6, [&] { return space.active_arcs(); });
  // In the second frame the 100000 first arcs are still alive in their self-loops and the 100000
  // second arcs have been entered, which makes at least 200000.
  EXPECT_GT(reference.active[1], 2 * kFan - 1);
  EXPECT_EQ(run.active, reference.active);
  EXPECT_EQ(run.words, reference.words);
  EXPECT_NEAR(run.cost, reference.cost, 1e-3);
}

// A backtrace that makes a trace on every Extend and answers IsReachable
// from a script, counting the questions by graph state.
class ScriptedBacktrace : public Backtrace {
 public:
  Trace* StartTrace(int32_t) override { return New(nullptr, 0, 0, 0); }
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float, float cost) override {
    // An arrival at a trace of the same frame improves it in place if it is strictly cheaper; at
    // equal cost the earlier arrival stays. A trace from an older frame is left alone and a new
    // one is made, since other tokens may still point to it.
    if (to != nullptr && to->Frame() == frame) {
      if (cost < to->cost) {
        to->cost = cost;
        to->predecessor = from;
        to->olabel = olabel;
      }
      return to;
    }
    Trace* t = New(from, frame, cost, olabel);
    t->ilabel = ilabel;
    return t;
  }
  bool GetLattice(const std::vector<Trace*>&, LatticeFst*) override {
    return false;
  }
  // Nothing is ever collected: traces live until Clear, which invalidates every pointer handed out
  // before.
  void Mark(Trace*) override {}
  void Sweep(float) override {}
  void Clear() override { traces_.clear(); }
  int32_t NumTraces() override { return static_cast<int32_t>(traces_.size()); }
  int32_t ProspectiveMode() override { return 1; }
  bool IsReachable(Trace* trace, int32_t state) override {
    // The question is counted before it is answered, so refusals count as well. An answer the
    // search takes from its own cache never gets here, and that is how the tests tell the two
    // apart.
    ++asked[state];
    return reachable(trace, state);
  }

  std::function<bool(Trace*, int32_t)> reachable = [](Trace*, int32_t) {
    return true;
  };
  std::map<int32_t, int32_t> asked;

 private:
  Trace* New(Trace* from, int32_t frame, float cost, int32_t olabel) {
    traces_.push_back(Trace{nullptr, frame, cost, 0, from, 0, olabel});
    return &traces_.back();
  }
  // A deque keeps its elements in place when it grows at the end. With a vector, growth would move
  // the traces and leave the search's pointers dangling.
  std::deque<Trace> traces_;
};

// Start state 0 with three emitting arcs into state 1 (acoustic states 0,
// 1, 2, all scoring 0): weights 0, w1 and w2.
StdVectorFst FanGraph(float w1, float w2) {
  // State 1 has no arcs out, so after frame 0 the active records can only be the three fan
  // records, kept alive by their self-loops.
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(2, 1, 0.0f, 1));
  g.AddArc(0, StdArc(3, 2, w1, 1));
  g.AddArc(0, StdArc(4, 3, w2, 1));
  g.SetFinal(1, 0.0f);
  return g;
}

// With all penalties at zero and acoustic costs of zero, a record's cost equals its arc weight.
// The cases can then be read directly against the beam of 1 and the rescoring beam of 3.
FstSearchParams ProspectiveParams() {
  FstSearchParams params;
  params.set_local_beam(1);
  params.set_rescoring_beam(3);
  params.set_loop_pen(0);
  params.set_next_pen(0);
  params.set_word_pen(0);
  return params;
}

// A prospective search space with everything it points to. The members hold each other's
// addresses, so a rig has to stay where it was built.
struct ProspectiveRig {
  explicit ProspectiveRig(StdVectorFst g)
      : fst(std::move(g)),
        graph(&fst),
        cache(std::vector<std::vector<float>>(4, std::vector<float>(4, 0.0f)),
              1),
        space(&graph) {
    SearchCollaborators c;
    c.score_cache = &cache;
    c.backtrace = &backtrace;
    c.epsilon_words = &epsilon_words;
    space.SetCollaborators(c);
  }
  // Declaration order matters: members are built from top to bottom, so the graph is ready before
  // the space takes its address, and the space is destroyed before the things it refers to.
  StdVectorFst fst;
  StdFstDecoderGraph graph;
  TableScoreCache cache;
  EpsilonWordSet epsilon_words;
  ScriptedBacktrace backtrace;
  ProspectiveExpandedSearchSpace<StdFstDecoderGraph, float> space;
};

// Two arc weights and a rescoring beam, followed by the expected counts: records kept, those kept
// from inside the window, reachability questions about state 0, and answers taken from the cache.
struct DecisionCase {
  const char* name;
  float w1, w2;
  float rescoring_beam;
  bool reachable;
  int32_t kept, candidates, asked, cached;
};

// One frame from the start token: the threshold is the beam (1), the window
// [1, rescoring beam). Entering decisions share the state's cache.
TEST(ProspectivePruningTest, EnteringDecisions) {
  // In the second case weight 2 lies in [1, 3), is asked about and kept, while 5 is refused
  // without a question. In the fourth, 2 is asked about and refused and 2.5 reuses that refusal,
  // leaving just the arc of weight 0. In the last, the window [1, 1) is empty, so 2 is dropped
  // unasked.
  const std::vector<DecisionCase> cases = {
      {"all below the window", 0.5f, 0.7f, 3, true, 3, 0, 0, 0},
      {"inside and above", 2, 5, 3, true, 2, 1, 1, 0},
      {"two inside, the second from the cache", 2, 2.5f, 3, true, 3, 2, 1, 1},
      {"two inside, unreachable", 2, 2.5f, 3, false, 1, 0, 1, 1},
      {"threshold at the rescoring beam: empty window", 0.5f, 2, 1, true, 2,
       0, 0, 0},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProspectiveRig rig(FanGraph(c.w1, c.w2));
    // State 0, which the arcs leave, follows the case. State 1 is answered with true throughout,
    // so that the arc ends do not affect the counts under test.
    rig.backtrace.reachable = [&](Trace*, int32_t state) {
      return state == 1 || c.reachable;
    };
    FstSearchParams params = ProspectiveParams();
    params.set_rescoring_beam(c.rescoring_beam);
    ASSERT_FALSE(rig.space.Initialize(params).IsError());
    rig.space.Reset();
    rig.space.ProcessFrame(DecoderFrame(0, 0));
    const auto& strategy = rig.space.strategy();
    EXPECT_EQ(strategy.kept_records, c.kept);
    EXPECT_EQ(rig.space.active_arcs(), c.kept);
    EXPECT_EQ(strategy.candidate_records, c.candidates);
    EXPECT_EQ(rig.backtrace.asked[0], c.asked);
    EXPECT_EQ(strategy.cached_answers, c.cached);
  }
}

// The arc-end window is [frame best - state penalty, + rescoring beam): the
// arc ends cache their answers on the records, which the self-loops of the
// next frame read without asking again.
TEST(ProspectivePruningTest, ContinuationAnswersAreCachedOnTheRecord) {
  ProspectiveRig rig(FanGraph(2, 2.5f));
  int32_t frame_of_question = -1;
  rig.backtrace.reachable = [&](Trace*, int32_t state) {
    // State 1 is reachable only when asked while frame 0 ends.
    return state == 0 || frame_of_question == 0;
  };
  ASSERT_FALSE(rig.space.Initialize(ProspectiveParams()).IsError());
  rig.space.Reset();
  frame_of_question = 0;
  rig.space.ProcessFrame(DecoderFrame(0, 0));
  // Three arc ends, each asked once, all within [0, 3).
  EXPECT_EQ(rig.backtrace.asked[1], 3);
  // From here on a fresh question about state 1 would be answered with false, so the records of
  // cost 2 and 2.5 can survive only through their cached answers.
  frame_of_question = 1;
  const int64_t cached_before = rig.space.strategy().cached_answers;
  rig.space.ProcessFrame(DecoderFrame(1, 0));
  // Frame 1: the threshold is 1 above the previous best (0); the records of
  // cost 2 and 2.5 self-loop inside the window and are answered from their
  // cached continuation (reachable), the one of cost 0 below it.
  // The arc ends of frame 1 use the cache as well.
  EXPECT_EQ(rig.backtrace.asked[1], 3);
  EXPECT_GT(rig.space.strategy().cached_answers, cached_before);
  // The state-1 token (from the arc ends) has no emitting arcs; the three
  // records carried on by their self-loops keep frame 0's own decisions.
  EXPECT_EQ(rig.space.strategy().kept_records, 3);
  // Of the three records, the costs 2 and 2.5 fall in the window [1, 3) and count as candidates;
  // the record of cost 0 is below it.
  EXPECT_EQ(rig.space.strategy().candidate_records, 2);
}

TEST(ProspectivePruningTest, RescoringBeamNarrowsWhenCandidatesExceedTheMax) {
  ProspectiveRig rig(FanGraph(2, 2.5f));
  FstSearchParams params = ProspectiveParams();
  // One candidate is allowed, while the weights 2 and 2.5 both fall in the window [1, 3).
  params.set_max_rescoring_arcs(1);
  ASSERT_FALSE(rig.space.Initialize(params).IsError());
  rig.space.Reset();
  rig.space.ProcessFrame(DecoderFrame(0, 0));
  EXPECT_EQ(rig.space.strategy().candidate_records, 2);
  // Frame 0 still runs with the full rescoring beam: the excess is known only once its candidates
  // are counted, so the narrowing shows in the next frame.
  EXPECT_FALSE(rig.space.strategy().narrowed);
  rig.space.ProcessFrame(DecoderFrame(1, 0));
  EXPECT_TRUE(rig.space.strategy().narrowed);
  EXPECT_LT(rig.space.strategy().narrowed_rescoring_beam, 3.0f);
  // The narrowed window keeps one candidate of the two.
  EXPECT_EQ(rig.space.strategy().candidate_records, 1);
}

TEST(ExpandedSearchSpaceTest, InitializationErrorsAndLoopModel) {
  ProspectiveRig rig(FanGraph(0, 0));
  FstSearchParams params = ProspectiveParams();
  // The graph itself is valid here, so the zero rescoring beam is the one reason for the failure.
  params.set_rescoring_beam(0);
  const speech::Res status = rig.space.Initialize(params);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_EQ(std::string(status.Message()),
            "prospective pruning requires a positive rescoring_beam");

  // A graph whose input labels name no acoustic state (an HMM-label graph
  // searched without expansion) fails at Init, plain and prospective.
  for (const int32_t label : {1, -3}) {
    SCOPED_TRACE(label);
    StdVectorFst hmm_graph = FanGraph(0, 0);
    hmm_graph.AddArc(1, StdArc(label, 0, 0.0f, 0));
    ProspectiveRig bad(hmm_graph);
    const speech::Res refused = bad.space.Initialize(ProspectiveParams());
    EXPECT_EQ(refused.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(refused.Message()),
              absl::StrCat("decoder graph state 1 has an arc with input label ", label,
                           ", which names no acoustic state (labels from 2; an "
                           "HMM-label graph needs expand_decoder_graph)"));
    ExpandedSearchSpace<StdFstDecoderGraph, float> plain(&bad.graph);
    SearchCollaborators c;
    c.score_cache = &bad.cache;
    c.backtrace = &bad.backtrace;
    c.epsilon_words = &bad.epsilon_words;
    plain.SetCollaborators(c);
    EXPECT_EQ(plain.Initialize(FstSearchParams()).code(), INITIALIZATION_ERROR);
  }

  // implicit_loop_model 0 and 1 name negative acoustic states: no loop.
  for (const int32_t model : {-1, 0, 1, 2, 5}) {
    SCOPED_TRACE(model);
    ExpandedSearchSpace<StdFstDecoderGraph, float> space(&rig.graph);
    SearchCollaborators c;
    c.score_cache = &rig.cache;
    c.backtrace = &rig.backtrace;
    c.epsilon_words = &rig.epsilon_words;
    space.SetCollaborators(c);
    FstSearchParams plain;
    plain.MutableExtension(ExpandedFstSearchParams::id)
        ->set_implicit_loop_model(model);
    ASSERT_FALSE(space.Initialize(plain).IsError());
    EXPECT_EQ(space.implicit_loop_state(), model >= 2 ? model - 2 : -1);
    space.Reset();
    space.ProcessFrame(DecoderFrame(0, 0));
    // The three fan arcs are active, and a loop model adds the loop record of the start state's
    // token.
    EXPECT_EQ(space.active_arcs(), model >= 2 ? 4 : 3);
  }
}

// A graph that is not expanded is not walked at Init: a state with an arc
// that names no acoustic state is found when the search reaches it, kept as
// the graph status (a dead end for the search) instead of ending the process.
TEST(ExpandedSearchSpaceTest, LazyGraphFaultIsAGraphStatus) {
  using LazyFst = nlp_fst::ArcSortFst<StdArc, nlp_fst::ILabelCompare<StdArc>>;
  for (const bool faulty : {false, true}) {
    SCOPED_TRACE(faulty);
    StdVectorFst g = FanGraph(0, 0);
    if (faulty) g.AddArc(1, StdArc(1, 0, 0.0f, 0));
    const LazyFst lazy(g, nlp_fst::ILabelCompare<StdArc>());
    // Confirms that the sorted graph really is lazy. With an expanded graph, Initialize would find
    // the fault itself and the path under test would not run.
    ASSERT_EQ(lazy.Properties(nlp_fst::kExpanded, false), 0u);
    StdFstDecoderGraph graph(&lazy);
    TableScoreCache cache(std::vector<std::vector<float>>(4, std::vector<float>(4, 0.0f)), 1);
    EpsilonWordSet epsilon_words;
    ScriptedBacktrace backtrace;
    ExpandedSearchSpace<StdFstDecoderGraph, float> space(&graph);
    SearchCollaborators c;
    c.score_cache = &cache;
    c.backtrace = &backtrace;
    c.epsilon_words = &epsilon_words;
    space.SetCollaborators(c);
    // Initialization succeeds for the faulty graph too, because the fault is noticed later.
    ASSERT_FALSE(space.Initialize(FstSearchParams()).IsError());
    EXPECT_TRUE(space.GraphStatus().ok());
    space.Reset();
    // State 1 is reached when the arcs of frame 0 end. The further frames show that the search
    // carries on after the fault.
    for (int32_t t = 0; t < 3; ++t) space.ProcessFrame(DecoderFrame(t, 0));
    const speech::Res status = space.GraphStatus();
    if (!faulty) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()),
              "decoder graph state 1 has an arc with input label 1, which names no acoustic "
              "state (labels from 2; an HMM-label graph needs expand_decoder_graph)");
  }
}

// Entering and self-loop at equal cost: the record takes the entering
// trace, the one the state's token holds in this frame.
TEST(ExpandedSearchSpaceTest, EqualEnteringAndSelfLoopCostsKeepEntering) {
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  // This emitting arc and the epsilon arc back form a ring at zero cost, so in each frame after
  // the first the record can be entered again at exactly the cost of its self-loop.
  g.AddArc(0, StdArc(2, 0, 0.0f, 1));
  g.AddArc(1, StdArc(0, 0, 0.0f, 0));
  g.SetFinal(1, 0.0f);
  ProspectiveRig rig(std::move(g));
  ExpandedSearchSpace<StdFstDecoderGraph, float> space(&rig.graph);
  SearchCollaborators c;
  c.score_cache = &rig.cache;
  c.backtrace = &rig.backtrace;
  c.epsilon_words = &rig.epsilon_words;
  space.SetCollaborators(c);
  FstSearchParams params;
  params.set_loop_pen(0);
  params.set_next_pen(0);
  ASSERT_FALSE(space.Initialize(params).IsError());
  space.Reset();
  space.ProcessFrame(DecoderFrame(0, 0));
  space.ProcessFrame(DecoderFrame(1, 0));
  struct ArcTokens : Inspector {
    bool WantsSearchSpace() override { return true; }
    bool WantsArcTokens() override { return true; }
    void OnArcToken(const Trace* trace, float) override {
      frames.push_back(trace->Frame());
    }
    std::vector<int32_t> frames;
  } inspector;
  // The inspector is attached after two frames, so it records just the walk of frame 2.
  space.SetInspector(&inspector);
  // The walk runs at the end of a frame; frame 2 sees frame 1's entering.
  space.ProcessFrame(DecoderFrame(2, 0));
  ASSERT_FALSE(inspector.frames.empty());
  // Had the self-loop won the tie, the record would still carry an older trace with a smaller
  // frame number.
  EXPECT_EQ(inspector.frames.back(), 2);
}

// Positions beyond the int16 range: only the last of 40000 arcs is inside
// the beam, and its word must come out of the arc end.
TEST(ExpandedSearchSpaceTest, StateWithMoreArcsThanInt16PositionsIsSearched) {
  // The last position is 39999. Held in 16 signed bits it would wrap to -25537, while the 24-bit
  // field of a record holds it unchanged.
  constexpr int32_t kArcs = 40000;
  StdVectorFst g;
  g.AddState();
  g.AddState();
  g.SetStart(0);
  // Adds 39999 arcs of cost 10, so that the cheap arc below lands on the last position. With a
  // beam of 5 these are all pruned.
  for (int32_t a = 0; a + 1 < kArcs; ++a) {
    g.AddArc(0, StdArc(2, 1, 10.0f, 1));
  }
  g.AddArc(0, StdArc(3, 7, 0.0f, 1));
  g.SetFinal(1, 0.0f);
  StdFstDecoderGraph graph(&g);
  TableScoreCache cache(
      std::vector<std::vector<float>>(3, std::vector<float>(4, 0.0f)), 1);
  EpsilonWordSet epsilon_words;
  OneBestWordBacktrace backtrace;
  ExpandedSearchSpace<StdFstDecoderGraph, float> space(&graph);
  FstSearchParams params;
  params.set_local_beam(5);
  VectorHmmList hmms(std::vector<std::vector<int32_t>>{{0}});
  const RunResult run = RunSpace(&space, &backtrace, &cache, &hmms,
                                 &epsilon_words, params, 3,
                                 [&] { return space.active_arcs(); });
  // One surviving record shows that the beam left just the last arc. Word 7 below then shows that
  // its position was read back correctly, since the other arcs carry word 1.
  EXPECT_EQ(run.active[0], 1);
  EXPECT_TRUE(run.final);
  EXPECT_EQ(run.words, std::vector<int32_t>({7}));
}

class AllLabelsMapper : public FstTupleStateMapper {
 public:
  // Spreads the graph states over the values 1 to 9: state 8 gives 9 and state 9 gives 1 again.
  int32_t Map(int32_t state) const override { return 1 + state % 9; }
  bool IsValid() const override { return true; }
};

class AnyWordLm : public testing::ScriptedRescoringLm {
 public:
  void CollectNextLabels(int32_t, std::vector<int32_t>* labels) override {
    *labels = {1};
  }
};

// The whole search with RESCORED_WORD_LATTICE and rescoring over the
// expanded toy graph, with and without prospective pruning. The rescoring
// beam below the beam narrows the arc-end window, so prospective pruning
// keeps fewer arcs while the one-best stays.
TEST(ExpandedSearchSpaceTest, ProspectivePruningKeepsTheOneBestWithFewerArcs) {
  const VectorHmmList hmms({{0}, {1}, {2, 3}, {4, 5, 6}, {7}, {8, 9}});
  StdVectorFst fst = ExpandToAcousticStates(ToyGraph(), hmms);
  StdFstDecoderGraph graph(&fst);
  TableScoreCache cache(RandomCosts(40, 3), 1);
  EpsilonWordSet epsilon_words;
  epsilon_words.insert(kEpsilonWord);
  FstSearchParams params;
  params.set_response(FstSearchParams::RESCORED_WORD_LATTICE);
  // The graph was already expanded above, so the search must not expand it a second time.
  params.set_expand_decoder_graph(false);
  params.set_local_beam(10);
  params.set_rescoring_beam(7);
  params.set_word_pen(0.3f);
  struct Outcome {
    std::vector<int32_t> words;
    float cost;
    int32_t active;
  };
  auto run = [&](bool prospective) {
    auto owned = std::make_unique<AnyWordLm>();
    // Ownership moves into the components below, so a plain pointer is kept for setting the cost
    // function and for the reachability object. It stays usable while the components live.
    AnyWordLm* lm = owned.get();
    lm->cost = [](int32_t history, int32_t word) {
      // Gives language model costs of 0, 0.5, 1.0 or 1.5, so rescoring has real differences to
      // weigh.
      return 0.5f * static_cast<float>((history + word) % 4);
    };
    RescoringComponents components(
        std::move(owned), std::make_unique<testing::AddingCombiner>());
    const std::vector<int32_t> labels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const RescoringReachability::WordRanges ranges = {{0, 0}, {0, 9}};
    RescoringReachability reachability(ranges, labels, lm);
    AllLabelsMapper mapper;
    FstSearchOptions options(&graph, &cache, &epsilon_words, nullptr);
    options.rescoring_components = &components;
    // The two runs differ in these two options alone, so a change in the outcome comes from
    // prospective pruning.
    if (prospective) {
      options.rescoring_reachability = &reachability;
      options.tuple_state_mapper = &mapper;
    }
    FstSearch search;
    EXPECT_FALSE(search.Init(params, options).IsError());
    using Prospective =
        ProspectiveExpandedSearchSpace<StdFstDecoderGraph, float>;
    // Makes sure the options really led to the intended space; otherwise the comparison could pass
    // with the same search run twice.
    EXPECT_EQ(dynamic_cast<Prospective*>(search.search_space()) != nullptr,
              prospective);
    search.Reset();
    for (int32_t t = 0; t < 40; ++t) search.ProcessFrame(DecoderFrame(t, 0));
    FstSearchResult result;
    search.GetResult(true, &result);
    Outcome outcome{{}, 0, 0};
    EXPECT_FALSE(result.final_traces().empty());
    if (!result.final_traces().empty()) {
      const Trace* best = result.final_traces()[0];
      outcome.cost = best->cost;
      for (const Trace* t = best; t != nullptr; t = t->predecessor) {
        if (t->olabel > 0) outcome.words.insert(outcome.words.begin(), t->olabel);
      }
    }
    outcome.active =
        static_cast<BasicSearchSpace<StdFstDecoderGraph, float>*>(
            search.search_space())
            ->total_active_arcs();
    return outcome;
  };
  const Outcome plain = run(false);
  const Outcome prospective = run(true);
  ASSERT_FALSE(plain.words.empty());
  EXPECT_EQ(prospective.words, plain.words);
  EXPECT_FLOAT_EQ(prospective.cost, plain.cost);
  // Strictly fewer arcs are required, since equal counts would mean that the pruning had no
  // effect.
  EXPECT_LT(prospective.active, plain.active);
}

// An integer search over a graph whose weights were not integerized at the
// cache's scale warns at Init; the same graph integerized, or a graph of
// zero weights, does not.
TEST(ExpandedSearchSpaceTest, IntegerSearchWarnsOfAGraphBelowTheCacheScale) {
  struct Case {
    const char* name;
    StdVectorFst graph;
    int32_t scale;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"weights of a float graph", FanGraph(0.5f, 1.0f), 1024, true},
      {"integerized", Scaled(FanGraph(0.5f, 1.0f), 1024), 1024, false},
      {"zero weights", FanGraph(0, 0), 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdVectorFst g = c.graph;
    StdFstDecoderGraph graph(&g);
    // One frame of three states is enough, as the test stops after Initialize and processes no
    // frames.
    TableScoreCache cache({{0, 0, 0}}, c.scale);
    OneBestWordBacktrace backtrace;
    EpsilonWordSet epsilon_words;
    ExpandedSearchSpace<StdFstDecoderGraph, int32_t> space(&graph);
    SearchCollaborators collaborators;
    collaborators.score_cache = &cache;
    collaborators.backtrace = &backtrace;
    collaborators.epsilon_words = &epsilon_words;
    space.SetCollaborators(collaborators);
    FstSearchParams params;
    params.set_score_type(FstSearchParams::INT);
    backtrace.Init(params);
    // The capture has to exist before Initialize runs, or the warning would be missed.
    speech::TestLogCapture log;
    ASSERT_FALSE(space.Initialize(params).IsError());
    EXPECT_EQ(log.Text().find("every weight of the decoder graph is below one unit of cost at "
                              "the score cache's scale of 1024") != std::string::npos,
              c.warned)
        << log.Text();
  }
}

TEST(ExpandedSearchSpaceTest, DecoderGraphCreatesTheFourSpaces) {
  StdVectorFst g = FanGraph(0, 0);
  StdFstDecoderGraph graph(&g);
  for (const bool float_scores : {false, true}) {
    for (const bool prospective : {false, true}) {
      // The caller owns the new space. The casts below can tell the variants apart because spaces
      // with different score types or pruning strategies are unrelated classes.
      std::unique_ptr<AbstractSearchSpace> space(
          graph.CreateSearchSpace(float_scores, false, prospective));
      ASSERT_NE(space, nullptr);
      if (float_scores && prospective) {
        using Space = ProspectiveExpandedSearchSpace<StdFstDecoderGraph, float>;
        EXPECT_NE(dynamic_cast<Space*>(space.get()), nullptr);
      }
      if (!float_scores && !prospective) {
        using Space = ExpandedSearchSpace<StdFstDecoderGraph, int32_t>;
        EXPECT_NE(dynamic_cast<Space*>(space.get()), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace speech_decoder
