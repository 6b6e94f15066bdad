/*
 * Checks the lattices, trace updates and pruning of WordLatticeBacktrace on small hand-computed
 * graphs. Most tests describe a search as a table of Arrival rows, which Drive feeds to Extend,
 * and then pick traces by their index in the result. LatticeEdgeCases adds parameters, final
 * traces and a check function to each table and runs them all through one loop. The remaining
 * tests call Mark, Sweep, Clear or Extend directly, because they look at traces and states between
 * the steps.
 */
#include "speech/decoder2/word_lattice_backtrace.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/internal/word_lattice_generator.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using nlp_fst::VectorFst;

// Time is preserved unless a case says otherwise, so the cases that pass three flags also get
// frames on their arcs.
FstSearchParams LatticeParams(bool remove_epsilon, bool determinize,
                              bool minimize, bool preserve_time = true) {
  FstSearchParams params;
  params.set_response(FstSearchParams::WORD_LATTICE);
  auto* ext = params.MutableExtension(WordLatticeBacktraceParams::id);
  ext->set_remove_epsilon(remove_epsilon);
  ext->set_determinize(determinize);
  ext->set_minimize(minimize);
  ext->set_preserve_time(preserve_time);
  return params;
}

int NumArcs(const VectorFst<StdLatticeArc>& fst) {
  int n = 0;
  for (int s = 0; s < fst.NumStates(); ++s) n += fst.NumArcs(s);
  return n;
}

// graph is the cost of this one arc, while cost is the total of the whole path up to the arrival.
// In {1, -1, 3, 11, 4, 0.5f, 3.0f} after a first arrival at 1.0, the step itself costs 2.0, of
// which 0.5 is graph cost.
struct Arrival {
  int from;  // index into the traces made so far (0 is the start)
  int to;    // -1: a new trace
  int ilabel;
  int olabel;
  int frame;
  float graph;
  float cost;
};

// Runs the arrivals and returns the traces: the start first, then one per
// arrival (an existing destination repeats its trace).
std::vector<Trace*> Drive(WordLatticeBacktrace* bt,
                          const std::vector<Arrival>& arrivals) {
  std::vector<Trace*> traces = {bt->StartTrace(0)};
  // StartTrace leaves the placeholder cost in the trace, so the caller supplies the real one.
  traces[0]->cost = 0;
  for (const Arrival& a : arrivals) {
    Trace* to = a.to < 0 ? nullptr : traces[a.to];
    // One entry is added per arrival even when the destination repeats, so arrival k is found at
    // index k + 1 and the tables can name traces by counting rows.
    traces.push_back(bt->Extend(traces[a.from], to, a.ilabel, a.olabel,
                                a.frame, a.graph, a.cost));
  }
  return traces;
}

// check runs only after GetLattice has returned true, so it can concentrate on the shape and
// weights of the lattice.
struct LatticeCase {
  std::string name;
  FstSearchParams params;
  std::vector<Arrival> arrivals;
  std::vector<int> finals;  // trace indices
  std::function<void(const VectorFst<StdLatticeArc>&)> check;
};

TEST(WordLatticeBacktraceTest, LatticeEdgeCases) {
  // Two traces of word 10 from the start, then word 11 after the first.
  const std::vector<Arrival> two_tens = {{0, -1, 1, 10, 1, 0.1f, 1.0f},
                                         {0, -1, 2, 10, 1, 0.2f, 1.5f}};
  const std::vector<LatticeCase> cases = {
      {"no word: one state, start and final, after epsilon removal",
       LatticeParams(true, false, false),
       {{0, -1, 1, 0, 3, 0.5f, 2.0f}},
       {1},
       [](const VectorFst<StdLatticeArc>& fst) {
         // Asserted rather than expected, because the lines below read the start state.
         ASSERT_EQ(fst.NumStates(), 1);
         EXPECT_EQ(fst.NumArcs(fst.Start()), 0u);
         const StdLatticeWeight final_weight = fst.Final(fst.Start());
         // The removed epsilon arc leaves its weight on the final state: acoustic 2.0 - 0.5 = 1.5
         // in Value1 and graph 0.5 in Value2.
         EXPECT_FLOAT_EQ(final_weight.Value1(), 1.5f);
         EXPECT_FLOAT_EQ(final_weight.Value2(), 0.5f);
       }},
      {"no word without epsilon removal: the epsilon arc from the start",
       LatticeParams(false, false, false),
       {{0, -1, 1, 0, 3, 0.5f, 2.0f}},
       {1},
       [](const VectorFst<StdLatticeArc>& fst) {
         // The trace shared the start's state until GetLattice gave it one of its own, which is
         // where the second state comes from.
         ASSERT_EQ(fst.NumStates(), 2);
         ASSERT_EQ(fst.NumArcs(fst.Start()), 1u);
         const StdLatticeArc arc =
             fst::ArcIterator<VectorFst<StdLatticeArc>>(fst, fst.Start())
                 .Value();
         EXPECT_EQ(arc.ilabel, 0);
         EXPECT_EQ(arc.olabel, 0);
         EXPECT_FLOAT_EQ(arc.weight.Value1(), 1.5f);
         EXPECT_FLOAT_EQ(arc.weight.Value2(), 0.5f);
         // The arc runs from the frame of the start state to the frame of the final trace.
         EXPECT_EQ(arc.weight.Start(), 0);
         EXPECT_EQ(arc.weight.End(), 3);
         // The whole cost already sits on the arc, so the final weight must add nothing.
         EXPECT_EQ(fst.Final(arc.nextstate), StdLatticeWeight::One());
       }},
      {"minimize without determinize leaves the lattice as it is",
       LatticeParams(false, false, true), two_tens, {1, 2},
       [](const VectorFst<StdLatticeArc>& fst) {
         // The start and one state for each of the two traces; the equal words are not joined.
         EXPECT_EQ(fst.NumStates(), 3);
         EXPECT_EQ(NumArcs(fst), 2);
       }},
      {"determinize and minimize join the two word arcs",
       LatticeParams(false, true, true), two_tens, {1, 2},
       [](const VectorFst<StdLatticeArc>& fst) {
         // Both arcs carry word 10 from the same state, so one arc and one final state remain.
         EXPECT_EQ(fst.NumStates(), 2);
         EXPECT_EQ(NumArcs(fst), 1);
       }},
      {"preserve_time without removal or determinisation: absolute frames",
       LatticeParams(false, false, false, true),
       {{0, -1, 1, 10, 1, 0.1f, 1.0f}, {1, -1, 3, 11, 4, 0.5f, 3.0f}},
       {2},
       [](const VectorFst<StdLatticeArc>& fst) {
         ASSERT_EQ(fst.NumStates(), 3);
         std::vector<std::pair<int, int>> frames;
         // Follows the first arc of each state until a state has none, which covers the whole
         // lattice only because this one is a single chain.
         for (int s = fst.Start(); fst.NumArcs(s) > 0;) {
           const StdLatticeArc arc =
               fst::ArcIterator<VectorFst<StdLatticeArc>>(fst, s).Value();
           frames.emplace_back(arc.weight.Start(), arc.weight.End());
           s = arc.nextstate;
         }
         // Each arc starts at the frame where the one before it ended; durations would have given
         // other pairs.
         EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{{0, 1}, {1, 4}}));
       }},
      {"the timed generator gives the same frames",
       LatticeParams(true, true, false, true),
       {{0, -1, 1, 10, 1, 0.1f, 1.0f}, {1, -1, 3, 11, 4, 0.5f, 3.0f}},
       {2},
       [](const VectorFst<StdLatticeArc>& fst) {
         // Same arrivals as the case before, now with epsilon removal and determinisation, so any
         // difference in frames comes from those steps.
         ASSERT_EQ(fst.NumStates(), 3);
         std::vector<std::pair<int, int>> frames;
         for (int s = fst.Start(); fst.NumArcs(s) > 0;) {
           const StdLatticeArc arc =
               fst::ArcIterator<VectorFst<StdLatticeArc>>(fst, s).Value();
           frames.emplace_back(arc.weight.Start(), arc.weight.End());
           s = arc.nextstate;
         }
         EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{{0, 1}, {1, 4}}));
       }},
      {"two arrivals into one trace are two arcs into its state",
       LatticeParams(false, false, false),
       {{0, -1, 1, 10, 1, 0.1f, 2.0f}, {0, 1, 2, 10, 1, 0.3f, 1.0f}},
       {1},
       [](const VectorFst<StdLatticeArc>& fst) {
         // Both arrivals end in the state of trace 1, so there are two parallel arcs and no third
         // state.
         ASSERT_EQ(fst.NumStates(), 2);
         ASSERT_EQ(fst.NumArcs(fst.Start()), 2u);
         std::vector<std::pair<float, float>> weights;
         for (fst::ArcIterator<VectorFst<StdLatticeArc>> it(fst, fst.Start());
              !it.Done(); it.Next()) {
           weights.emplace_back(it.Value().weight.Value1(),
                                it.Value().weight.Value2());
         }
         // Sorting by acoustic cost keeps the check independent of the order in which the arcs are
         // stored.
         std::sort(weights.begin(), weights.end());
         // The second arrival comes first after sorting: 1.0 - 0.3 = 0.7. The first gives 2.0 -
         // 0.1 = 1.9, so becoming the worse one did not change its arc.
         EXPECT_FLOAT_EQ(weights[0].first, 0.7f);
         EXPECT_FLOAT_EQ(weights[0].second, 0.3f);
         EXPECT_FLOAT_EQ(weights[1].first, 1.9f);
         EXPECT_FLOAT_EQ(weights[1].second, 0.1f);
       }},
  };
  for (const LatticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    WordLatticeBacktrace bt;
    bt.Init(c.params);
    const std::vector<Trace*> traces = Drive(&bt, c.arrivals);
    std::vector<Trace*> finals;
    for (int i : c.finals) finals.push_back(traces[i]);
    VectorFst<StdLatticeArc> lattice;
    ASSERT_TRUE(bt.GetLattice(finals, &lattice));
    // A failed assertion inside the check returns from the lambda only, so the later cases still
    // run.
    c.check(lattice);
  }
}

TEST(WordLatticeBacktraceTest, CheaperSecondArrivalSetsTheStateWeights) {
  WordLatticeBacktrace bt;
  bt.Init(LatticeParams(true, false, false));
  const std::vector<Trace*> t =
      Drive(&bt, {{0, -1, 1, 10, 1, 0.1f, 2.0f}, {0, 1, 2, 10, 1, 0.3f, 1.0f}});
  // Extend returns the destination it was given, so both arrivals yield the same trace.
  ASSERT_EQ(t[1], t[2]);
  const auto* trace = static_cast<WordLatticeTrace*>(t[1]);
  EXPECT_EQ(trace->ilabel, 2);
  EXPECT_FLOAT_EQ(trace->cost, 1.0f);
  EXPECT_FLOAT_EQ(trace->state->total, 1.0f);
  EXPECT_FLOAT_EQ(trace->state->graph, 0.3f);
  // The acoustic part is the rest of the winning path cost, 1.0 - 0.3.
  EXPECT_FLOAT_EQ(trace->state->acoustic, 0.7f);
  // A second arrival that is not cheaper changes neither trace nor state.
  bt.Extend(t[0], t[1], 3, 10, 1, 0.0f, 1.0f);
  // The arrival above ties at cost 1.0 but has label 3 and graph cost 0, so either value would
  // reveal a replacement.
  EXPECT_EQ(trace->ilabel, 2);
  EXPECT_FLOAT_EQ(trace->state->graph, 0.3f);
}

TEST(WordLatticeBacktraceTest, StateExactlyBeamWorseIsPruned) {
  constexpr float kBeam = 2.0f;
  // Both values and the sums 5.0 and 4.75 are exact in binary floating point, so the comparison at
  // the beam edge is not blurred by rounding.
  for (const float excess : {kBeam, kBeam - 0.25f}) {
    SCOPED_TRACE(excess);
    WordLatticeBacktrace bt;
    bt.Init(LatticeParams(true, false, false));
    // start -> x (1) -> live (3); start -> y (2) -> live (3 + excess).
    const std::vector<Trace*> t = Drive(&bt, {{0, -1, 1, 10, 1, 0, 1.0f},
                                              {0, -1, 1, 11, 1, 0, 2.0f},
                                              {1, -1, 1, 12, 2, 0, 3.0f},
                                              {2, 3, 1, 12, 2, 0,
                                               3.0f + excess}});
    ASSERT_EQ(bt.construction()->NumStates(), 4);
    // Only the chain of best predecessors is marked: the live trace, x and the start.
    bt.Mark(t[3]);
    bt.Sweep(kBeam);
    // The path through y costs 3 + excess against 3 for the best, so y survives at an excess of
    // 1.75 and goes at exactly 2.
    EXPECT_EQ(bt.construction()->NumStates(), excess < kBeam ? 4 : 3);
    // The trace of y is freed in both runs, as it is on no marked chain, even when its state stays
    // in the lattice.
    EXPECT_EQ(bt.NumTraces(), 3);  // start, x and the live trace
    VectorFst<StdLatticeArc> lattice;
    ASSERT_TRUE(bt.GetLattice({t[3]}, &lattice));
    EXPECT_EQ(lattice.NumStates(), excess < kBeam ? 4 : 3);
  }
}

TEST(WordLatticeBacktraceTest, BeamOfZeroKeepsTheStatesOfLiveTraces) {
  for (const float beam : {0.0f, -1.0f}) {
    SCOPED_TRACE(beam);
    WordLatticeBacktrace bt;
    bt.Init(LatticeParams(true, false, false));
    const std::vector<Trace*> t = Drive(&bt, {{0, -1, 1, 10, 1, 0, 1.0f}});
    bt.Mark(t[1]);
    bt.Sweep(beam);
    // With no room in the beam at all, the state of a marked trace must still be there.
    ASSERT_GE(bt.construction()->NumStates(), 1);
    // Extend reads the totals of the state of t[1], so this step depends on Sweep having kept it.
    Trace* next = bt.Extend(t[1], nullptr, 1, 11, 2, 0, 2.0f);
    EXPECT_EQ(static_cast<WordLatticeTrace*>(next)->state->frame, 2);
  }
}

TEST(WordLatticeBacktraceTest, NothingToWriteAndMinimizationWarning) {
  WordLatticeBacktrace bt;
  bt.Init(LatticeParams(true, true, true));
  VectorFst<StdLatticeArc> lattice;
  // Nothing has been started yet and there are no finals, so there is nothing to write.
  EXPECT_FALSE(bt.GetLattice({}, &lattice));
  const std::vector<Trace*> t = Drive(&bt, {{0, -1, 1, 10, 1, 0.1f, 1.0f},
                                            {0, -1, 2, 10, 1, 0.2f, 1.5f}});
  speech::TestLogCapture log;
  ASSERT_TRUE(bt.GetLattice({t[1], t[2]}, &lattice));
  // A substring search, so whatever else the log holds does not matter.
  EXPECT_NE(log.Text().find("Applying minimization to a DurationLatticeFst is "
                            "not recommended"),
            std::string::npos);
  // Minimisation still ran.
  EXPECT_EQ(lattice.NumStates(), 2);
  bt.Clear();
  EXPECT_EQ(bt.NumTraces(), 0);
  EXPECT_EQ(bt.construction()->NumStates(), 0);
  // t[1] points to a released trace by now; the call has to return before reading it.
  EXPECT_FALSE(bt.GetLattice({t[1]}, &lattice));
}

TEST(WordLatticeBacktraceTest, InputLabelsMakeATransducer) {
  WordLatticeBacktrace bt;
  FstSearchParams params = LatticeParams(false, false, false);
  params.MutableExtension(WordLatticeBacktraceParams::id)
      ->set_use_input_labels(true);
  bt.Init(params);
  // An arc with an input label but no word still gets a state and an arc.
  const std::vector<Trace*> t = Drive(&bt, {{0, -1, 7, 0, 1, 0.1f, 1.0f},
                                            {1, -1, 8, 10, 2, 0.2f, 2.0f}});
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(bt.GetLattice({t[2]}, &lattice));
  // Without input labels the first arrival would share the start's state and leave only two
  // states.
  ASSERT_EQ(lattice.NumStates(), 3);
  std::vector<std::pair<int, int>> labels;
  for (int s = lattice.Start(); lattice.NumArcs(s) > 0;) {
    const StdLatticeArc arc =
        fst::ArcIterator<VectorFst<StdLatticeArc>>(lattice, s).Value();
    labels.emplace_back(arc.ilabel, arc.olabel);
    s = arc.nextstate;
  }
  // The pair {7, 0} shows that the wordless arc kept its input label through to the finished
  // lattice.
  EXPECT_EQ(labels, (std::vector<std::pair<int, int>>{{7, 0}, {8, 10}}));
}

}  // namespace
}  // namespace speech_decoder
