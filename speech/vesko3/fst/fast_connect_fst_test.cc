/*
 * Checks the trimming of FastConnectFst against OpenFst's own Connect, then its corner cases and
 * its fatal operations. The main test composes random FSTs, trims each composition both ways and
 * requires identical states, arcs, properties and topological order; it also fills a second
 * instance through InitDiscovered, leaving out the dead ends. The hand-built cases skip Init and
 * use AddState, SetStart and AddArc, which must add arcs by increasing source state. The random
 * generator has a fixed seed and its state runs on from round to round, so a round depends on
 * those before it.
 */
#include "speech/vesko3/fst/fast_connect_fst.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace nlp_fst {
namespace {

// A random FST of n states over labels 0..3 (0 is epsilon), with about
// arcs_per_state arcs a state and each state final with probability
// final_rate; cycles happen.
StdVectorFst RandomFst(std::mt19937* rng, int n, int arcs_per_state,
                       double final_rate) {
  StdVectorFst fst;
  for (int i = 0; i < n; ++i) fst.AddState();
  fst.SetStart(0);
  // The arc count is uniform on 0 to twice the rate, which gives the rate as its mean: a rate of 2
  // draws 0 to 4 arcs.
  std::uniform_int_distribution<int> state(0, n - 1), label(0, 3),
      arcs(0, 2 * arcs_per_state);
  std::uniform_real_distribution<float> cost(0, 2);
  std::bernoulli_distribution final_state(final_rate);
  for (int s = 0; s < n; ++s) {
    if (final_state(*rng)) fst.SetFinal(s, cost(*rng));
    for (int k = arcs(*rng); k > 0; --k) {
      fst.AddArc(s, StdArc(label(*rng), label(*rng), cost(*rng), state(*rng)));
    }
  }
  // Composition needs the first FST sorted by output label or the second by input label; this sort
  // lets the result serve as the first.
  ArcSort(&fst, StdOLabelCompare());
  return fst;
}

TEST(FastConnectFstTest, EqualsOpenFstConnectOnRandomCompositions) {
  std::mt19937 rng(17);
  // One instance serves all rounds, so content left over from a larger composition would show up
  // in a smaller one.
  FastConnectFst connect;  // reused
  int cyclic = 0, empty = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Every fifth round, 40 of the 200, gives the first FST no final state, so nothing of that
    // composition survives Connect.
    const double final_rate = round % 5 == 0 ? 0.0 : 0.3;
    const StdVectorFst a = RandomFst(&rng, 2 + round % 7, 2, final_rate);
    const StdVectorFst b = RandomFst(&rng, 2 + round % 5, 2, 0.4);
    const ComposeFst<StdArc> composed(a, b);
    StdVectorFst want(composed);
    // Computed before Connect trims want: a cycle that runs only through removed states still
    // counts, as it does in FastConnectFst, whose search covers the states before their removal.
    const bool acyclic = want.Properties(kAcyclic, true) & kAcyclic;
    cyclic += !acyclic;
    ::fst::Connect(&want);
    empty += want.NumStates() == 0;

    connect.Init(composed);
    connect.Connect();
    EXPECT_EQ(connect.Properties(kAccessible | kCoAccessible, false),
              kAccessible | kCoAccessible);
    EXPECT_EQ(connect.Properties(kAcyclic, false) != 0, acyclic);
    // Connect records a cycle only by leaving the acyclic bit unset; it does not set the cyclic
    // bit.
    EXPECT_EQ(connect.Properties(kCyclic, false), 0u);
    const StdVectorFst got(connect);
    // Equal compares state by state and arc by arc, so the numbering of the kept states must match
    // OpenFst's too, not just the language.
    EXPECT_TRUE(Equal(got, want));
    // The order a TopOrderQueue would find for it.
    if (acyclic && want.NumStates() > 0) {
      std::vector<StdArc::StateId> order;
      bool is_acyclic = false;
      TopOrderVisitor<StdArc> visitor(&order, &is_acyclic);
      DfsVisit(got, &visitor);
      EXPECT_EQ(connect.top_order(), order);
    } else {
      // Reached with a cycle, or without one when no state is left to order.
      EXPECT_TRUE(connect.top_order().empty());
    }

    // Leaving unexpanded the states that cannot reach a final state changes
    // nothing after Connect.
    const StdVectorFst full(composed);
    std::vector<bool> coaccess;
    uint64 props = 0;
    // Only co-accessibility is wanted, so the component and accessibility outputs are null.
    SccVisitor<StdArc> scc(nullptr, nullptr, &coaccess, &props);
    DfsVisit(full, &scc);
    FastConnectFst pruned;
    // full is already expanded, so the state count is constant here. The predicate refuses just
    // the states InitDiscovered allows it to refuse, those that reach no final state.
    pruned.InitDiscovered(
        full, [&] { return full.NumStates(); },
        [&](StdArc::StateId s) { return static_cast<bool>(coaccess[s]); });
    pruned.Connect();
    EXPECT_TRUE(Equal(StdVectorFst(pruned), want));
  }
  // The rounds cover both kinds.
  EXPECT_GT(cyclic, 10);
  // The rounds without a final state already supply 40 of these.
  EXPECT_GT(empty, 10);
}

TEST(FastConnectFstTest, EdgeCases) {
  {
    SCOPED_TRACE("states but no start state");
    FastConnectFst f;
    f.AddState();
    f.AddState();
    f.AddArc(0, StdArc(1, 1, 0, 1));
    // With no start state the search visits nothing: no state is removed, and the acyclic flag
    // keeps its initial true, so all three bits are set.
    f.Connect();
    EXPECT_EQ(f.NumStates(), 2);
    EXPECT_EQ(f.Start(), kNoStateId);
    EXPECT_EQ(f.Properties(kAcyclic | kAccessible | kCoAccessible, false),
              kAcyclic | kAccessible | kCoAccessible);
  }
  {
    SCOPED_TRACE("no reachable final state, with a cycle");
    FastConnectFst f;
    f.AddState();
    f.AddState();
    f.SetStart(0);
    f.AddArc(0, StdArc(1, 1, 0, 1));
    f.AddArc(1, StdArc(2, 2, 0, 0));
    // Neither state is co-accessible, so both go and the start maps to -1, which is kNoStateId.
    // The arc from 1 back to 0 has cleared the acyclic flag although the cycle is gone afterwards.
    f.Connect();
    EXPECT_EQ(f.NumStates(), 0);
    EXPECT_EQ(f.Start(), kNoStateId);
    EXPECT_EQ(f.Properties(kAcyclic, false), 0u);
  }
  {
    SCOPED_TRACE("a kept state whose arcs all lead to deleted states");
    FastConnectFst f;
    for (int i = 0; i < 3; ++i) f.AddState();
    f.SetStart(0);
    f.SetFinal(0, 0);
    f.AddArc(0, StdArc(1, 1, 0, 1));  // 1 is a dead end
    f.AddArc(1, StdArc(2, 2, 0, 2));
    // Only state 0 reaches a final state, itself, so the new ids are 0, -1, -1 and its single arc
    // is dropped with its target.
    f.Connect();
    EXPECT_EQ(f.NumStates(), 1);
    EXPECT_EQ(f.NumArcs(0), 0u);
  }
  {
    SCOPED_TRACE("epsilon counts");
    FastConnectFst f;
    f.AddState();
    f.AddArc(0, StdArc(0, 1, 0, 0));
    f.AddArc(0, StdArc(0, 0, 0, 0));
    f.AddArc(0, StdArc(2, 0, 0, 0));
    EXPECT_EQ(f.NumInputEpsilons(0), 2u);
    EXPECT_EQ(f.NumOutputEpsilons(0), 2u);
  }
  {
    SCOPED_TRACE("skipped states have no arcs");
    FastConnectFst f;
    for (int i = 0; i < 6; ++i) f.AddState();
    // This arc fills in the offsets of states 0 to 4 as well, all 0, while their arc counts stay
    // 0.
    f.AddArc(5, StdArc(1, 1, 0, 0));
    for (int s = 0; s < 5; ++s) EXPECT_EQ(f.NumArcs(s), 0u);
    EXPECT_EQ(f.NumArcs(5), 1u);
    ArcIteratorData<StdArc> data;
    f.InitArcIterator(0, &data);
    // A state without arcs yields a null pointer, not an offset into the arcs of another state.
    EXPECT_EQ(data.arcs, nullptr);
  }
  {
    SCOPED_TRACE("DeleteStates without argument");
    FastConnectFst f;
    f.AddState();
    f.SetStart(0);
    f.DeleteStates();
    EXPECT_EQ(f.Start(), kNoStateId);
    EXPECT_EQ(f.NumStates(), 0);
    EXPECT_EQ(f.Type(), "connectfst");
  }
}

TEST(FastConnectFstDeathTest, UnsupportedOperationsAreFatal) {
  FastConnectFst f;
  f.AddState();
  EXPECT_DEATH(f.Properties(kAcyclic, true),
               "Properties with test=true not supported");
  EXPECT_DEATH(f.Copy(), "Copy not supported");
  EXPECT_DEATH(f.SetProperties(kAcyclic, kAcyclic), "SetProperties not supported");
  EXPECT_DEATH(f.AddStates(2), "AddStates not supported");
  EXPECT_DEATH(f.DeleteArcs(0), "DeleteArcs not supported");
  StdVectorFst v;
  EXPECT_DEATH(static_cast<MutableFst<StdArc>&>(f) = v,
               "Not supported -- Use Init\\(\\)");
  // EXPECT_DEATH runs its statement in a child process, so f still has its one state here; five
  // more make 5 a valid source.
  for (int i = 0; i < 5; ++i) f.AddState();
  f.AddArc(5, StdArc(1, 1, 0, 0));
  // The arc from state 5 has stretched the offsets to six entries, so an arc from state 3 fails
  // the check: 3 + 1 is less than 6.
  EXPECT_DEATH(f.AddArc(3, StdArc(1, 1, 0, 0)),
               "Arcs need to be added by increasing source state id.");
}

}  // namespace
}  // namespace nlp_fst
