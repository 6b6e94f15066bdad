/*
 * Checks matchers that search a plain StdArc language model but return lattice arcs whose second
 * weight value is the model's cost times a factor. MakeLm and MakeLattice build small inputs with
 * costs that can be traced by hand, and the first tests drive a matcher directly through SetState,
 * Find, Value and Next. The composition tests put a matcher inside a delayed ComposeFst, expand
 * the result and compare the strings made by Paths with a reference. That reference is a
 * composition with a model mapped up front, or, for lookahead, the plain matcher's result. The
 * last test counts how often lookahead data is built.
 */
#include "speech/portable/fst/arc_map_matcher.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"

namespace nlp_fst {
namespace {

using speech_decoder::testing::BackoffState;
using speech_decoder::testing::MakeBackoffFst;

// Unigram state 0 (words 1..4, final 1.5), bigram state 1 after word 1
// (words 2 and 3, back-off 0.5), bigram state 2 after word 2 (word 4 only).
std::unique_ptr<StdVectorFst> MakeLm() {
  // A word entry is label, cost and next state: {2, 0.25f, 2} in state 1 reads word 2 at cost 0.25
  // and moves to state 2. State 1 gets no final cost, and a later test relies on it being
  // non-final.
  std::vector<BackoffState> states(3);
  states[0].words = {{1, 1.0f, 1}, {2, 2.5f, 2}, {3, 3.0f, 0}, {4, 4.0f, 0}};
  states[0].final_cost = 1.5f;
  states[1].words = {{2, 0.25f, 2}, {3, 0.75f, 0}};
  states[1].backoff = 0;
  states[1].backoff_cost = 0.5f;
  states[2].words = {{4, 0.125f, 0}};
  states[2].backoff = 0;
  states[2].backoff_cost = 1.0f;
  states[2].final_cost = 3.0f;
  return MakeBackoffFst(states);
}

// Word sequences "1 2 4", "1 3 5" and "1 5" (word 5 unknown to the LM; the
// last from a state of its own after "1"), with
// acoustic and graph costs and frames; sorted by output label.
std::unique_ptr<VectorFst<StdLatticeArc>> MakeLattice() {
  auto fst = std::make_unique<VectorFst<StdLatticeArc>>();
  for (int i = 0; i < 7; ++i) fst->AddState();
  fst->SetStart(0);
  fst->AddArc(0, StdLatticeArc(1, 1, StdLatticeWeight(1, 9, 0, 3), 1));
  fst->AddArc(1, StdLatticeArc(2, 2, StdLatticeWeight(2, 9, 3, 5), 2));
  fst->AddArc(1, StdLatticeArc(3, 3, StdLatticeWeight(2.5, 9, 3, 6), 3));
  fst->AddArc(2, StdLatticeArc(4, 4, StdLatticeWeight(3, 9, 5, 8), 4));
  fst->AddArc(3, StdLatticeArc(5, 5, StdLatticeWeight(3, 9, 6, 8), 5));
  // A second arc with label 1 leaves the start state, so reading "1" reaches both state 1 and
  // state 6. State 6 continues only with word 5, which the model lacks, and this gives the
  // lookahead test a dead end to prune.
  fst->AddArc(0, StdLatticeArc(1, 1, StdLatticeWeight(1.5, 9, 0, 3), 6));
  fst->AddArc(6, StdLatticeArc(5, 5, StdLatticeWeight(4, 9, 3, 8), 5));
  fst->SetFinal(4, StdLatticeWeight::One());
  fst->SetFinal(5, StdLatticeWeight::One());
  // The composition tests match on the lattice's output labels, and a sorted matcher can only
  // search arcs that are in that order.
  ArcSort(fst.get(), OLabelCompare<StdLatticeArc>());
  return fst;
}

// Every successful path: input labels, output labels and its weight.
std::vector<std::string> Paths(const Fst<StdLatticeArc>& fst) {
  std::vector<std::string> paths;
  struct Item {
    int state;
    std::string labels;
    StdLatticeWeight weight;
  };
  if (fst.Start() == kNoStateId) return paths;
  std::vector<Item> stack = {{fst.Start(), "", StdLatticeWeight::One()}};
  while (!stack.empty()) {
    // Copied rather than referenced, because the pop and the pushes below would invalidate a
    // reference into the stack.
    const Item item = stack.back();
    stack.pop_back();
    const StdLatticeWeight final_weight = fst.Final(item.state);
    if (final_weight != StdLatticeWeight::Zero()) {
      std::ostringstream s;
      s << item.labels << " / " << Times(item.weight, final_weight);
      paths.push_back(s.str());
    }
    for (ArcIterator<Fst<StdLatticeArc>> it(fst, item.state); !it.Done();
         it.Next()) {
      const StdLatticeArc& arc = it.Value();
      if (arc.weight == StdLatticeWeight::Zero()) continue;
      stack.push_back({arc.nextstate,
                       item.labels + " " + std::to_string(arc.ilabel) + ":" +
                           std::to_string(arc.olabel),
                       Times(item.weight, arc.weight)});
    }
  }
  // The stack order depends on arc order and state numbering, so sorting is what makes the lists
  // from two differently built FSTs comparable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ArcMapMatcherTest, MatchesOnTheSourceAndMapsWhatItReturns) {
  const auto lm = MakeLm();
  struct Case {
    float factor;
    float cost;  // of word 2 at state 0 (2.5)
    float final_cost;  // of state 2 (3)
  };
  // The factors are powers of two and the model costs are short binary fractions, so the products
  // are exact and can be compared with EXPECT_EQ. For factor 0.5, word 2 gives 2.5 * 0.5 = 1.25
  // and the final cost of state 2 gives 3 * 0.5 = 1.5.
  for (const Case& c : {Case{0.5f, 1.25f, 1.5f}, Case{1.0f, 2.5f, 3.0f},
                        Case{2.0f, 5.0f, 6.0f}}) {
    SCOPED_TRACE(c.factor);
    StdLatticeArcMapMatcher matcher(*lm, MATCH_INPUT, c.factor);
    matcher.SetState(0);
    EXPECT_FALSE(matcher.Find(7));
    ASSERT_TRUE(matcher.Find(2));
    // The reference is read in full before Next is called, since a matcher's Value is only good
    // until the matcher moves.
    const StdLatticeArc& arc = matcher.Value();
    EXPECT_EQ(arc.ilabel, 2);
    EXPECT_EQ(arc.olabel, 2);
    EXPECT_EQ(arc.nextstate, 2);
    EXPECT_EQ(arc.weight.Value1(), 0);
    EXPECT_EQ(arc.weight.Value2(), c.cost);
    EXPECT_EQ(arc.weight.Start(), 0);
    EXPECT_EQ(arc.weight.End(), 0);
    matcher.Next();
    EXPECT_TRUE(matcher.Done());
    const StdLatticeWeight final_weight = matcher.Final(2);
    EXPECT_EQ(final_weight.Value1(), 0);
    EXPECT_EQ(final_weight.Value2(), c.final_cost);
    // A non-final state must stay at Zero after mapping, not become a scaled finite cost.
    EXPECT_EQ(matcher.Final(1), StdLatticeWeight::Zero());
    // State 0 has four word arcs, and the priority is that arc count, taken from the source FST.
    EXPECT_EQ(matcher.Priority(0), 4);
    // The FST exposed by the matcher must show mapped weights too, because composition reads it
    // alongside the matcher.
    EXPECT_EQ(matcher.GetFst().Final(2).Value2(), c.final_cost);
  }
}

// Finding label 0 at state 1 yields two matches. The loop costs 0 whatever the factor, and the
// back-off arc costs 0.5 * 2 = 1.
TEST(ArcMapMatcherTest, EpsilonLoopAndBackOffArcsGoThroughTheMapper) {
  const auto lm = MakeLm();
  StdLatticeArcMapMatcher matcher(*lm, MATCH_INPUT, 2.0f);
  matcher.SetState(1);
  ASSERT_TRUE(matcher.Find(0));
  std::vector<float> costs;
  for (; !matcher.Done(); matcher.Next()) {
    costs.push_back(matcher.Value().weight.Value2());
  }
  // The implicit epsilon loop (One), then the back-off arc.
  EXPECT_EQ(costs, (std::vector<float>{0.0f, 1.0f}));
}

// Word 3 at state 1 costs 0.75 * 0.5 = 0.375. The copy, moved to state 0, gives 4 * 0.5 = 2 for
// word 4, which shows that the factor travels with Copy.
TEST(ArcMapMatcherTest, DetailedArcsHaveEmptyDetails) {
  const auto lm = MakeLm();
  DetailedLatticeArcMapMatcher matcher(*lm, MATCH_INPUT, 0.5f);
  matcher.SetState(1);
  ASSERT_TRUE(matcher.Find(3));
  EXPECT_EQ(matcher.Value().weight.Value2(), 0.375f);
  EXPECT_FALSE(matcher.Value().weight.HasInfo());
  std::unique_ptr<DetailedLatticeArcMapMatcher> copy(matcher.Copy());
  copy->SetState(0);
  ASSERT_TRUE(copy->Find(4));
  EXPECT_EQ(copy->Value().weight.Value2(), 2.0f);
}

TEST(ArcMapMatcherTest, CopyOutlivesTheOriginal) {
  const auto lm = MakeLm();
  auto matcher = std::make_unique<StdLatticeArcMapMatcher>(*lm, MATCH_INPUT,
                                                           0.5f);
  std::unique_ptr<StdLatticeArcMapMatcher> copy(matcher->Copy(false));
  // Destroying the original first shows that the copy holds no pointer into it; the model itself
  // stays alive throughout. The expected values are 1.5 * 0.5 = 0.75 for the final cost and 1 *
  // 0.5 = 0.5 for word 1.
  matcher.reset();
  EXPECT_EQ(copy->GetFst().Final(0).Value2(), 0.75f);
  copy->SetState(0);
  ASSERT_TRUE(copy->Find(1));
  EXPECT_EQ(copy->Value().weight.Value2(), 0.5f);
}

// The two-argument form takes an FST of lattice arcs and carries no factor, so calling it must
// abort with a clear message.
TEST(ArcMapMatcherDeathTest, TwoArgumentConstructorIsFatal) {
  const auto lattice = MakeLattice();
  EXPECT_DEATH(StdLatticeArcMapMatcher(*lattice, MATCH_INPUT),
               "unsupported constructor");
  EXPECT_DEATH(StdLatticeLookAheadArcMapMatcher(*lattice, MATCH_INPUT),
               "unsupported constructor");
}

using LatticeMatcher = Matcher<Fst<StdLatticeArc>>;

// The paths of the composition; *states, when given, is its number of
// states before dead ones are removed.
std::vector<std::string> ComposeThroughMatcher(
    const Fst<StdLatticeArc>& lattice, const StdFst& lm, float factor,
    int* states = nullptr) {
  // Held as a raw pointer because the composition takes ownership of both matchers through opts;
  // deleting it here would free it twice.
  auto* matcher2 = new StdLatticeArcMapMatcher(lm, MATCH_INPUT, factor);
  ComposeFstImplOptions<
      LatticeMatcher, StdLatticeArcMapMatcher,
      SequenceComposeFilter<LatticeMatcher, StdLatticeArcMapMatcher>>
      opts(CacheOptions(), new LatticeMatcher(lattice, MATCH_OUTPUT), matcher2);
  // The second operand is the matcher's mapped view, not lm, because both operands of the
  // composition must have lattice arcs.
  ComposeFst<StdLatticeArc> composed(lattice, matcher2->GetFst(), opts);
  // Copying into a VectorFst expands the delayed composition, so errors and the state count can
  // only be checked after this line.
  VectorFst<StdLatticeArc> result(composed);
  EXPECT_FALSE(result.Properties(kError, false));
  if (states != nullptr) *states = result.NumStates();
  Connect(&result);
  return Paths(result);
}

// Along the direct path "1 2 4" the model adds 1 + 0.25 + 0.125 and a final 1.5, which is 2.875,
// or 1.4375 after the factor 0.5. Routes through back-off arcs give further paths, and those must
// agree as well.
TEST(ArcMapMatcherTest, CompositionEqualsCompositionWithTheMappedLm) {
  const auto lattice = MakeLattice();
  const auto lm = MakeLm();
  VectorFst<StdLatticeArc> mapped;
  ArcMap(*lm, &mapped, StdLatticeMultiplyMapper(0.5f));
  VectorFst<StdLatticeArc> eager;
  Compose(*lattice, mapped, &eager);
  Connect(&eager);
  const std::vector<std::string> expected = Paths(eager);
  // Without this check, two empty path lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ComposeThroughMatcher(*lattice, *lm, 0.5f), expected);
}

// With lookahead, the LM is an input-label lookahead FST, whose labels are
// relabelled; the lattice's output labels are relabelled to match.
using LookAheadLm = StdILabelLookAheadFst;
using SeqFilter =
    SequenceComposeFilter<LatticeMatcher, StdLatticeLookAheadArcMapMatcher>;
using LookFilter = LookAheadComposeFilter<SeqFilter, LatticeMatcher,
                                          StdLatticeLookAheadArcMapMatcher,
                                          MATCH_INPUT>;

TEST(LookAheadArcMapMatcherTest, SameLatticeAsWithoutLookahead) {
  auto lattice = MakeLattice();
  const auto lm = MakeLm();
  const LookAheadLm lookahead_lm(*lm);
  LabelLookAheadRelabeler<StdLatticeArc>::Relabel(lattice.get(), lookahead_lm,
                                                  false);
  // Relabelling changes the order of the output labels, so the sort done in MakeLattice no longer
  // holds and must be repeated before matching.
  ArcSort(lattice.get(), OLabelCompare<StdLatticeArc>());

  int plain_states = 0;
  const std::vector<std::string> expected =
      ComposeThroughMatcher(*lattice, lookahead_lm, 0.5f, &plain_states);
  ASSERT_FALSE(expected.empty());

  auto* matcher2 =
      new StdLatticeLookAheadArcMapMatcher(lookahead_lm, MATCH_INPUT, 0.5f);
  EXPECT_TRUE(matcher2->Flags() & kInputLookAheadMatcher);
  ComposeFstImplOptions<LatticeMatcher, StdLatticeLookAheadArcMapMatcher,
                        LookFilter>
      opts(CacheOptions(), new LatticeMatcher(*lattice, MATCH_OUTPUT),
           matcher2);
  ComposeFst<StdLatticeArc> composed(*lattice, matcher2->GetFst(), opts);
  VectorFst<StdLatticeArc> result(composed);
  EXPECT_FALSE(result.Properties(kError, false));
  // Lookahead keeps the back-off move after "1" that cannot read "5" from
  // being expanded at all.
  EXPECT_LT(result.NumStates(), plain_states);
  Connect(&result);
  EXPECT_EQ(Paths(result), expected);
}

// The lattices a and b have equal content but are separate objects. The build count still rises to
// 2 for b, so the data is tied to the FST object and not to what it contains.
TEST(LookAheadArcMapMatcherTest, BuildsItsLookaheadFstOncePerOtherFst) {
  const auto lm = MakeLm();
  const LookAheadLm lookahead_lm(*lm);
  auto a = MakeLattice();
  auto b = MakeLattice();
  StdLatticeLookAheadArcMapMatcher matcher(lookahead_lm, MATCH_INPUT, 1.0f);
  EXPECT_EQ(matcher.lookahead_source(), nullptr);
  matcher.InitLookAheadFst(*a);
  matcher.SetState(lookahead_lm.Start());
  matcher.LookAheadFst(*a, 1);
  matcher.LookAheadFst(*a, 2);
  EXPECT_EQ(matcher.lookahead_builds(), 1);
  EXPECT_EQ(matcher.lookahead_source(), a.get());
  matcher.LookAheadFst(*b, 1);
  EXPECT_EQ(matcher.lookahead_builds(), 2);
  EXPECT_EQ(matcher.lookahead_source(), b.get());

  std::unique_ptr<StdLatticeLookAheadArcMapMatcher> copy(matcher.Copy());
  EXPECT_EQ(copy->lookahead_builds(), 0);
  EXPECT_EQ(copy->lookahead_source(), nullptr);
  // The copy starts with no lookahead data and builds its own on first use, without
  // InitLookAheadFst and without changing the original's source.
  copy->SetState(lookahead_lm.Start());
  copy->LookAheadFst(*a, 1);
  EXPECT_EQ(copy->lookahead_builds(), 1);
  EXPECT_EQ(copy->lookahead_source(), a.get());
  EXPECT_EQ(matcher.lookahead_source(), b.get());
}

}  // namespace
}  // namespace nlp_fst
