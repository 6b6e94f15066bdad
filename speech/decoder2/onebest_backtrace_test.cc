/*
 * Checks how one-best traces are created, compared, marked, swept and written to a lattice, which
 * factory CreateBacktrace picks for a response type, and how WordPrefixCheck reads the words of a
 * chain. The trace tests build a small tree by hand: Start gives a root of cost 0 and Extend hangs
 * further traces on it. Mark, GetLattice and WordPrefixCheck then follow the predecessor links
 * from a leaf back toward that root. The cost passed to Extend is a total from the start, while
 * its graph cost belongs to the one arc and is added to the predecessor's.
 */
#include "speech/decoder2/onebest_backtrace.h"

#include <memory>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/prospective_backtrace.h"
#include "speech/decoder2/internal/rescored_word_lattice_backtrace.h"
#include "speech/decoder2/word_prefix_check.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using nlp_fst::VectorFst;

// A backtrace that only identifies itself, for the prospective registry.
class MarkerBacktrace : public OneBestPhoneBacktrace {};

TEST(BacktraceRegistryTest, CreatesByResponseType) {
  std::unique_ptr<Backtrace> phone(
      CreateBacktrace(FstSearchParams::ONEBEST_PHONEME, nullptr, nullptr, nullptr));
  EXPECT_NE(dynamic_cast<OneBestPhoneBacktrace*>(phone.get()), nullptr);
  std::unique_ptr<Backtrace> word(
      CreateBacktrace(FstSearchParams::ONEBEST_WORD, nullptr, nullptr, nullptr));
  EXPECT_NE(dynamic_cast<OneBestWordBacktrace*>(word.get()), nullptr);
  EXPECT_EQ(CreateBacktrace(FstSearchParams::COMPLETE_LATTICE, nullptr, nullptr,
                            nullptr),
            nullptr);
  EXPECT_EQ(CreateBacktrace(99, nullptr, nullptr, nullptr), nullptr);

  // A taken key keeps its first factory.
  EXPECT_FALSE(RegisterBacktrace(FstSearchParams::ONEBEST_WORD,
                                 [](RescoringComponents*) -> Backtrace* {
                                   // MarkerBacktrace derives from the phone backtrace, so if this
                                   // factory had replaced the first one, the cast to
                                   // OneBestWordBacktrace below would give nullptr.
                                   return new MarkerBacktrace();
                                 }));
  std::unique_ptr<Backtrace> again(
      CreateBacktrace(FstSearchParams::ONEBEST_WORD, nullptr, nullptr, nullptr));
  EXPECT_NE(dynamic_cast<OneBestWordBacktrace*>(again.get()), nullptr);
}

TEST(BacktraceRegistryTest, ProspectiveOnlyWithReachabilityAndMapper) {
  // The type's prospective factory is taken by its own backtrace.
  EXPECT_FALSE(RegisterProspectiveBacktrace(
      FstSearchParams::RESCORED_WORD_LATTICE,
      [](RescoringComponents*, const RescoringReachability*,
         const FstTupleStateMapper*) -> Backtrace* {
        // A MarkerBacktrace is no ProspectiveBacktrace, so the cast below would fail if this
        // registration had taken effect.
        return new MarkerBacktrace();
      }));
  // Only addresses are passed on; the objects are never read here.
  auto* components = reinterpret_cast<RescoringComponents*>(0x30);
  // The three addresses are non-null and distinct. What matters to the choice of factory is that
  // both the reachability and the mapper are present.
  const auto* reachability = reinterpret_cast<const RescoringReachability*>(0x10);
  const auto* mapper = reinterpret_cast<const FstTupleStateMapper*>(0x20);
  std::unique_ptr<Backtrace> prospective(CreateBacktrace(
      FstSearchParams::RESCORED_WORD_LATTICE, components, reachability,
      mapper));
  EXPECT_NE(dynamic_cast<ProspectiveBacktrace*>(prospective.get()), nullptr);
  // Without either object the plain map is asked.
  for (const auto& [r, m] :
       {std::make_pair(reachability, static_cast<const FstTupleStateMapper*>(
                                         nullptr)),
        std::make_pair(static_cast<const RescoringReachability*>(nullptr),
                       mapper)}) {
    // Each round passes one of the two objects and nullptr for the other, so neither alone is
    // enough to select the prospective factory.
    std::unique_ptr<Backtrace> plain(CreateBacktrace(
        FstSearchParams::RESCORED_WORD_LATTICE, components, r, m));
    EXPECT_NE(dynamic_cast<RescoredWordLatticeBacktrace*>(plain.get()),
              nullptr);
  }
  // The prospective map serves only that type: another type gets its plain
  // factory.
  std::unique_ptr<Backtrace> plain(CreateBacktrace(
      FstSearchParams::WORD_LATTICE, nullptr, reachability, mapper));
  // Both objects are present here, so it is the response type that decides. The two checks go
  // together: a null result would also pass the failed cast on its own.
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(dynamic_cast<ProspectiveBacktrace*>(plain.get()), nullptr);
}

TEST(OneBestBacktraceTest, Defaults) {
  OneBestPhoneBacktrace backtrace;
  EXPECT_EQ(backtrace.lattice_beam(), 1e20f);
  backtrace.SetLatticeBeam(5000);
  EXPECT_EQ(backtrace.lattice_beam(), 5000);
  EXPECT_EQ(backtrace.ProspectiveMode(), 0);
  // A start trace gets the same cost of 1e20 as a new trace, not 0. Lowering it is left to the
  // caller, as Start does below.
  Trace* start = backtrace.StartTrace(17);
  EXPECT_FALSE(backtrace.IsReachable(start, 17));
  EXPECT_EQ(start->Frame(), 0);
  EXPECT_EQ(start->cost, 1e20f);
  EXPECT_EQ(start->graph_cost, 0);
  EXPECT_EQ(start->predecessor, nullptr);
  EXPECT_EQ(start->ilabel, -1);
  EXPECT_EQ(start->olabel, -1);
  EXPECT_EQ(backtrace.NumTraces(), 1);
}

// A start trace of cost 0, as the search makes it.
Trace* Start(Backtrace* backtrace) {
  // The lattice takes the cost of an arc as the difference between two traces, so a root left at
  // 1e20 would swamp the costs of the arcs leaving it.
  Trace* start = backtrace->StartTrace(0);
  start->cost = 0;
  return start;
}

TEST(OneBestBacktraceTest, ArrivalsKeepTheCheapestAndTiesTheFirst) {
  OneBestPhoneBacktrace backtrace;
  Trace* s = Start(&backtrace);
  Trace* x = backtrace.Extend(s, nullptr, 3, 0, 2, 0.25f, 1.0f);
  // This is the part of the path up to x. The cheaper arrival below adds its own 0.1 to it, which
  // gives the expected 0.35.
  x->graph_cost = 0.25f;
  Trace* to = backtrace.Extend(s, nullptr, 1, 7, 4, 0.5f, 3.0f);
  ASSERT_NE(to, s);
  EXPECT_EQ(to->Frame(), 4);
  // The arrival costs 3.0 against the 3.0 already held, which is not strictly cheaper, so
  // predecessor, labels and graph cost all stay those of the first arrival.
  EXPECT_EQ(backtrace.Extend(x, to, 2, 8, 4, 0.1f, 3.0f), to);  // a tie
  EXPECT_EQ(to->predecessor, s);
  EXPECT_EQ(to->ilabel, 1);
  EXPECT_EQ(to->olabel, 7);
  EXPECT_EQ(to->graph_cost, 0.5f);
  // With 2.5 against 3.0 the arrival wins, and predecessor, labels, cost and graph cost change
  // together. A mix of old and new fields would describe a path that was never taken.
  EXPECT_EQ(backtrace.Extend(x, to, 2, 8, 4, 0.1f, 2.5f), to);  // cheaper
  EXPECT_EQ(to->predecessor, x);
  EXPECT_EQ(to->ilabel, 2);
  EXPECT_EQ(to->olabel, 8);
  EXPECT_EQ(to->cost, 2.5f);
  EXPECT_FLOAT_EQ(to->graph_cost, 0.35f);
  // The three are s, x and to. An arrival at an existing trace updates it in place or is dropped,
  // and adds no record.
  EXPECT_EQ(backtrace.NumTraces(), 3);
}

TEST(OneBestBacktraceTest, WordBacktraceCreatesTracesOnlyForWords) {
  OneBestWordBacktrace backtrace;
  Trace* s = Start(&backtrace);
  // The returned trace is s itself, so the arc's cost of 2.0 is recorded nowhere in the backtrace.
  EXPECT_EQ(backtrace.Extend(s, nullptr, 5, 0, 3, 0.5f, 2.0f), s);
  EXPECT_EQ(s->cost, 0);  // untouched
  EXPECT_EQ(backtrace.NumTraces(), 1);
  Trace* w = backtrace.Extend(s, nullptr, 5, 9, 3, 0.5f, 2.0f);
  EXPECT_NE(w, s);
  EXPECT_EQ(w->olabel, 9);
  // With a destination, an arc without a word still competes for it.
  EXPECT_EQ(backtrace.Extend(s, w, 6, 0, 3, 0.25f, 1.0f), w);
  // The winning arc brings its own label, so the word 9 is gone from w. A trace of the word
  // backtrace can therefore hold olabel 0, although it was created for a word.
  EXPECT_EQ(w->olabel, 0);
  EXPECT_EQ(w->cost, 1.0f);
  EXPECT_EQ(backtrace.NumTraces(), 2);
}

// Chains built with the phone backtrace, which makes a trace per Extend.
class TraceChainTest : public ::testing::Test {
 protected:
  // The destination is nullptr, so a new trace results each time. The input label is ten times the
  // frame, which lets a test recognise an arc: a step to frame 7 carries label 70.
  Trace* Step(Trace* from, int32_t olabel, int32_t frame, float graph,
              float cost) {
    return backtrace_.Extend(from, nullptr, frame * 10, olabel, frame, graph,
                             cost);
  }
  OneBestPhoneBacktrace backtrace_;
};

TEST_F(TraceChainTest, MarkStopsAtAMarkedTrace) {
  Trace* s = Start(&backtrace_);
  Trace* a = Step(s, 1, 2, 0, 1);
  Trace* b = Step(a, 2, 4, 0, 2);
  Trace* c = Step(a, 3, 5, 0, 3);
  // Marks the whole chain b, a, s, since a trace can be kept only together with its predecessors.
  backtrace_.Mark(b);
  EXPECT_TRUE(b->IsMarked() && a->IsMarked() && s->IsMarked());
  EXPECT_EQ(a->Frame(), 2);  // readers mask the mark
  // Clears the mark of s by hand while a keeps its own. If the walk from c went on past a, it
  // would mark s again and the last check would fail.
  s->frame &= Trace::kFrameMask;
  backtrace_.Mark(c);
  EXPECT_TRUE(c->IsMarked());
  EXPECT_FALSE(s->IsMarked());  // the walk stopped at a
}

TEST_F(TraceChainTest, SweepKeepsExactlyTheMarkedChains) {
  Trace* s = Start(&backtrace_);
  Trace* a = Step(s, 1, 2, 0, 1);
  Trace* b = Step(a, 2, 4, 0, 2);
  // d and the step after it form a branch that no marked trace leads through. Both must go,
  // although their predecessor s stays.
  Trace* d = Step(s, 3, 3, 0, 5);
  Step(d, 4, 6, 0, 6);
  Trace* c = Step(a, 5, 6, 0, 4);
  ASSERT_EQ(backtrace_.NumTraces(), 6);
  // Live tokens hold b and c.
  backtrace_.Mark(b);
  // The walk from c ends at a, already marked through b, so a shared beginning is walked once.
  backtrace_.Mark(c);
  backtrace_.Sweep(backtrace_.lattice_beam());
  EXPECT_EQ(backtrace_.NumTraces(), 4);
  // Sweep clears the marks of the survivors. A mark left behind would stop the next Mark early and
  // leave the predecessors behind it unmarked, to be released while still in use.
  for (Trace* t : {s, a, b, c}) EXPECT_FALSE(t->IsMarked());
  EXPECT_EQ(b->Frame(), 4);
  // The released records are reused.
  std::set<Trace*> kept = {s, a, b, c};
  Trace* fresh = Step(c, 6, 7, 0, 5);
  // A new record at the address of a kept trace would mean that Sweep had released a trace that is
  // still part of a chain.
  EXPECT_EQ(kept.count(fresh), 0u);
  // Clear also drops the traces that survived the sweep, so none of the pointers above may be read
  // after it.
  backtrace_.Clear();
  EXPECT_EQ(backtrace_.NumTraces(), 0);
}

TEST_F(TraceChainTest, LatticeOfThreeFinalsIsATree) {
  Trace* s = Start(&backtrace_);
  // a is shared by b1 and b2 and must appear once in the lattice, with two arcs leaving it.
  Trace* a = Step(s, 1, 3, 1.0f, 2.5f);
  Trace* b1 = Step(a, 2, 7, 1.5f, 6.0f);
  Trace* b2 = Step(a, 3, 8, 0.5f, 7.0f);
  Trace* c = Step(s, 4, 5, 0.0f, 4.0f);
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(backtrace_.GetLattice({b1, b2, c}, &lattice));
  // States in order of first sight: b1, a, s, b2, c.
  ASSERT_EQ(lattice.NumStates(), 5);
  EXPECT_EQ(lattice.Start(), 2);
  // Counts the arcs into each state. A tree has none into its root, here state 2, and exactly one
  // into every other state.
  std::vector<int> incoming(5, 0);
  int finals = 0;
  for (int state = 0; state < 5; ++state) {
    if (lattice.Final(state) != StdLatticeWeight::Zero()) ++finals;
    for (nlp_fst::ArcIterator<VectorFst<StdLatticeArc>> it(lattice, state);
         !it.Done(); it.Next()) {
      ++incoming[it.Value().nextstate];
    }
  }
  EXPECT_EQ(finals, 3);
  EXPECT_EQ(incoming, (std::vector<int>{1, 1, 0, 1, 1}));
  EXPECT_EQ(lattice.Final(1), StdLatticeWeight::Zero());  // a is no final
  // The arc a -> b1: graph (1 + 1.5) - 1 = 1.5, acoustic (6 - 2.5) - 1.5 = 2.
  nlp_fst::ArcIterator<VectorFst<StdLatticeArc>> arc(lattice, 1);
  const StdLatticeArc& first = arc.Value();
  EXPECT_EQ(first.nextstate, 0);
  // The input label is 10 * 7, from the frame of b1.
  EXPECT_EQ(first.ilabel, 70);
  EXPECT_EQ(first.olabel, 2);
  EXPECT_FLOAT_EQ(first.weight.Value1(), 2.0f);
  EXPECT_FLOAT_EQ(first.weight.Value2(), 1.5f);
  // The arc spans from the frame of its source, 3, to the frame of its destination, 7.
  EXPECT_EQ(first.weight.Start(), 3);
  EXPECT_EQ(first.weight.End(), 7);
}

TEST_F(TraceChainTest, MarkedFramesAndRepeatedFinals) {
  Trace* s = Start(&backtrace_);
  Trace* a = Step(s, 1, 3, 1.0f, 2.5f);
  Trace* b = Step(a, 2, 7, 1.5f, 6.0f);
  backtrace_.Mark(b);  // a lattice taken while marks are set masks them
  VectorFst<StdLatticeArc> lattice;
  // b is listed twice and a is both a final and a step on the way to b. States are still b, a, s
  // in order of first sight, with one arc between neighbours.
  ASSERT_TRUE(backtrace_.GetLattice({b, b, a}, &lattice));
  EXPECT_EQ(lattice.NumStates(), 3);
  EXPECT_EQ(lattice.NumArcs(0) + lattice.NumArcs(1) + lattice.NumArcs(2), 2u);
  EXPECT_EQ(lattice.Start(), 2);
  nlp_fst::ArcIterator<VectorFst<StdLatticeArc>> arc(lattice, 1);
  // With the mark left in, the frames would not compare equal to 3 and 7.
  EXPECT_EQ(arc.Value().weight.Start(), 3);
  EXPECT_EQ(arc.Value().weight.End(), 7);
}

TEST(OneBestLatticeTest, UtteranceWithoutWordsIsOneStartAndFinalState) {
  OneBestWordBacktrace backtrace;
  Trace* s = Start(&backtrace);
  // No word is emitted, so the trace handed to GetLattice as final is the start trace itself.
  Trace* t = backtrace.Extend(s, nullptr, 4, 0, 5, 0, 3);
  ASSERT_EQ(t, s);
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(backtrace.GetLattice({t}, &lattice));
  ASSERT_EQ(lattice.NumStates(), 1);
  EXPECT_EQ(lattice.Start(), 0);
  // The final weight is One, so the cost of 3 given to Extend does not show up in the lattice.
  EXPECT_EQ(lattice.Final(0), StdLatticeWeight::One());
  EXPECT_EQ(lattice.NumArcs(0), 0u);
}

TEST(OneBestLatticeTest, NothingToWriteLeavesTheLatticeAlone) {
  OneBestWordBacktrace backtrace;
  Trace* s = Start(&backtrace);
  VectorFst<StdLatticeArc> lattice;
  // One state is put in beforehand, so that a lattice emptied by the call would be noticed: it
  // would have 0 states instead of 1.
  lattice.AddState();
  EXPECT_FALSE(backtrace.GetLattice({}, &lattice));
  EXPECT_EQ(lattice.NumStates(), 1);
  backtrace.Clear();
  EXPECT_FALSE(backtrace.GetLattice({s}, &lattice));  // nothing is alive
  EXPECT_EQ(lattice.NumStates(), 1);
}

TEST(OneBestLatticeDeathTest, BrokenArguments) {
  OneBestPhoneBacktrace backtrace;
  Trace* s = Start(&backtrace);
  // A death test runs its statement in a child process, so the backtrace can be used again for the
  // second check.
  EXPECT_DEATH(backtrace.GetLattice({s}, nullptr),
               "Check failed: lattice != NULL");
  VectorFst<StdLatticeArc> lattice;
  // The null final follows a good one, so checking the first element alone would not be enough.
  EXPECT_DEATH(backtrace.GetLattice({s, nullptr}, &lattice),
               "Check failed: s != nullptr");
}

TEST_F(TraceChainTest, WordPrefixCheck) {
  // s <- 10 <- (no word) <- 20 <- 30, and branches 40 after 20, 50 after 10.
  Trace* s = Start(&backtrace_);
  Trace* w10 = Step(s, 10, 1, 0, 1);
  // A step with olabel 0 in the middle of the chain: it adds no word, so w20 still reads as 10,
  // 20.
  Trace* silence = Step(w10, 0, 2, 0, 2);
  Trace* w20 = Step(silence, 20, 3, 0, 3);
  Trace* w30 = Step(w20, 30, 4, 0, 4);
  Trace* w40 = Step(w20, 40, 5, 0, 5);
  Trace* w50 = Step(w10, 50, 6, 0, 6);
  struct Case {
    std::vector<int32_t> prefix;
    const Trace* trace;
    bool want;
  };
  // The prefix is compared from the first word of the chain and without gaps: for 10, 20, 30
  // neither {20} nor {10, 30} matches. The label -1 of the start trace counts as no word, so s has
  // an empty chain.
  const std::vector<Case> cases = {
      {{}, s, true},                  // an empty prefix passes everything
      {{}, w30, true},
      {{10}, w30, true},              // a longer chain beginning with it
      {{10, 20, 30}, w30, true},
      {{10, 20, 30, 40}, w30, false},  // a shorter chain
      {{20}, w30, false},
      {{10, 30}, w30, false},
      {{10}, s, false},
  };
  for (const Case& c : cases) {
    // A new check for each case keeps chains walked for one prefix from influencing another.
    WordPrefixCheck check(c.prefix);
    EXPECT_EQ(check.Matches(c.trace), c.want)
        << "prefix of " << c.prefix.size() << " words";
  }
  // One check over several tokens reuses the chains it has walked.
  WordPrefixCheck check({10, 20});
  // w10 has only the first of the two words and fails, yet w30, whose chain runs through w10, must
  // pass next. A failure of a trace says nothing final about the traces after it.
  EXPECT_FALSE(check.Matches(w10));
  EXPECT_TRUE(check.Matches(w30));
  EXPECT_TRUE(check.Matches(w40));
  // The chain 10, 50 has the right length but differs in its second word.
  EXPECT_FALSE(check.Matches(w50));
  EXPECT_TRUE(check.Matches(w20));
  // The chain reads as 10 alone, one word short of the prefix.
  EXPECT_FALSE(check.Matches(silence));
}

}  // namespace
}  // namespace speech_decoder
