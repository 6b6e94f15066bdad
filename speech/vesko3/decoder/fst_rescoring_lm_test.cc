/*
 * Tests FST lattice rescoring with small hand-built models whose costs can be added up by hand.
 * MakeLattice and MakeLm build the two sides, FstLm combines them, and Paths turns the result into
 * sorted strings of labels and costs that can be compared whatever the state numbering. Modifier
 * supplies a second model whose costs replace those of the first where it has one. The later tests
 * use it to check cost rewriting, separate histories, sentence-end handling and detailed records,
 * and the last one drives the compose filter directly to check its fatal preconditions.
 */
#include "speech/vesko3/decoder/fst_rescoring_lm.h"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/rescoring_lm_filter.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/portable/fst/arc_map_matcher.h"

namespace vesko {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using nlp_fst::StdVectorFst;
using nlp_fst::VectorFst;
using speech::DetailedLatticeArc;
using speech_decoder::IndexedCost;
using speech_decoder::RescoringComponents;
using speech_decoder::RescoringWeights;
using speech_decoder::testing::BackoffState;
using speech_decoder::testing::MakeBackoffFst;

// Both test models contain this label as an ordinary word, so a lattice may also carry it on an
// arc of its own.
constexpr int kSentenceEnd = 9;

// The FST LM: unigram state 0 (words 1, 2, 3, 9; final 0.5), state 1 after
// word 1 (word 2 at 0.25, back-off 0.5), state 2 after word 2 (final 1.5,
// back-off 1). Word 4 is unknown to it.
std::unique_ptr<StdVectorFst> MakeLm() {
  std::vector<BackoffState> states(3);
  states[0].words = {{1, 1.0f, 1}, {2, 2.0f, 2}, {3, 3.0f, 0},
                     {kSentenceEnd, 0.75f, 0}};
  states[0].final_cost = 0.5f;
  // Entries are label, cost and next state. Word 3 is missing here, so "1 3" has to back off and
  // pays 0.5 + 3 for its second word. No final cost is set either, which the partial rescoring
  // test depends on.
  states[1].words = {{2, 0.25f, 2}};
  states[1].backoff = 0;
  states[1].backoff_cost = 0.5f;
  states[2].backoff = 0;
  states[2].backoff_cost = 1.0f;
  states[2].final_cost = 1.5f;
  return MakeBackoffFst(states);
}

// The label goes on both sides of the arc. The acoustic cost becomes Value1 of the weight and the
// graph cost Value2, the part that the lattice LM weight scales.
struct LatticeArcSpec {
  int from, label;
  float acoustic, graph;
  int to;
};

// A lattice from arcs; state `final_state` final with weight One (or
// final_weight).
std::unique_ptr<VectorFst<StdLatticeArc>> MakeLattice(
    const std::vector<LatticeArcSpec>& arcs, std::vector<int> finals,
    StdLatticeWeight final_weight = StdLatticeWeight::One()) {
  auto fst = std::make_unique<VectorFst<StdLatticeArc>>();
  int states = 0;
  // The number of states follows from the highest state an arc mentions, so a single arc from 0 to
  // 1 gives two states. At least one arc is needed, as state 0 is made the start.
  for (const auto& a : arcs) states = std::max({states, a.from + 1, a.to + 1});
  for (int i = 0; i < states; ++i) fst->AddState();
  fst->SetStart(0);
  // Frames advance by three per arc in list order, not along paths: in TwoPaths the alternatives
  // "2" and "3" cover frames 3 to 6 and 6 to 9. Only the first arc's end frame is checked.
  int frame = 0;
  for (const auto& a : arcs) {
    fst->AddArc(a.from, StdLatticeArc(a.label, a.label,
                                      StdLatticeWeight(a.acoustic, a.graph,
                                                       frame, frame + 3),
                                      a.to));
    frame += 3;
  }
  for (int f : finals) fst->SetFinal(f, final_weight);
  return fst;
}

// Per word sequence (epsilons left out: the LM's back-off moves and the
// sentence-end epsilon), the costs of its best path as "labels / value1,
// value2", sorted.
template <class Arc>
std::vector<std::string> Paths(const nlp_fst::Fst<Arc>& fst) {
  // The map is keyed by the label string, which also gives the sorted output order.
  std::map<std::string, std::pair<float, float>> best;
  if (fst.Start() != nlp_fst::kNoStateId) {
    struct Item {
      int state;
      std::string labels;
      float v1, v2;
    };
    // Each stack item is a whole path prefix with its summed costs, so every path is enumerated.
    // The FST must therefore be acyclic, or the loop would not end.
    std::vector<Item> stack = {{fst.Start(), "", 0, 0}};
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      const auto f = fst.Final(it.state);
      // A final state ends one path but may also have arcs leaving it, so the walk goes on below.
      if (f != Arc::Weight::Zero()) {
        const std::pair<float, float> cost(it.v1 + f.Value1(),
                                           it.v2 + f.Value2());
        auto found = best.find(it.labels);
        // Paths with equal labels compete on the sum of both costs, and a tie keeps the one found
        // first. This hides duplicates such as a direct LM match beside a dearer back-off route.
        if (found == best.end() ||
            cost.first + cost.second <
                found->second.first + found->second.second) {
          best[it.labels] = cost;
        }
      }
      for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> a(fst, it.state);
           !a.Done(); a.Next()) {
        const Arc& arc = a.Value();
        std::string labels = it.labels;
        // Epsilon arcs add no label, but their costs are still added below; a back-off of 0.5
        // therefore shows up in the total without showing up in the labels.
        if (arc.ilabel != 0 || arc.olabel != 0) {
          labels += " " + std::to_string(arc.ilabel) + ":" +
                    std::to_string(arc.olabel);
        }
        stack.push_back({arc.nextstate, labels, it.v1 + arc.weight.Value1(),
                         it.v2 + arc.weight.Value2()});
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [labels, cost] : best) {
    std::ostringstream s;
    s << labels << " / " << cost.first << "," << cost.second;
    out.push_back(s.str());
  }
  return out;
}

// "1 2" and "1 3", acoustic 1 per word, old graph cost 10 per word.
std::unique_ptr<VectorFst<StdLatticeArc>> TwoPaths() {
  // Both words follow the same word 1, so the LM sees history 1 for each: it has a direct arc for
  // 2 and must back off for 3.
  return MakeLattice({{0, 1, 1, 10, 1}, {1, 2, 1, 10, 2}, {1, 3, 1, 10, 3}},
                     {2, 3});
}

TEST(FstLmTest, WeightsTable) {
  const auto lm = MakeLm();
  const auto lattice = TwoPaths();
  struct Case {
    const char* name;
    float rescoring, lattice;
    std::vector<std::string> want;
  };
  // "1 2": 1 + 0.25 + final 1.5; "1 3": 1 + back-off 0.5 + 3 + final 0.5.
  const std::vector<Case> cases = {
      {"default weights: new LM costs alone", 1, 0,
       {" 1:1 2:2 / 2,2.75", " 1:1 3:3 / 2,5"}},
      {"lattice weight 1, rescoring weight 0: old costs", 0, 1,
       {" 1:1 2:2 / 2,20", " 1:1 3:3 / 2,20"}},
      {"both halved", 0.5, 0.5, {" 1:1 2:2 / 2,11.375", " 1:1 3:3 / 2,12.5"}},
  };
  // The halved case mixes both sources: 0.5 * 2.75 + 0.5 * 20 = 11.375 for "1 2" and 0.5 * 5 + 0.5
  // * 20 = 12.5 for "1 3".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentence end of -1 leaves the LM's final costs on the final states, where Paths adds them.
    FstLm fst_lm(*lm, nullptr, -1, c.rescoring, c.lattice);
    EXPECT_FALSE(fst_lm.HasLmModifier());
    EXPECT_FALSE(fst_lm.use_lookahead());
    VectorFst<StdLatticeArc> rescored;
    ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
    EXPECT_EQ(Paths(rescored), c.want);
    // Frames are the lattice's.
    nlp_fst::ArcIterator<VectorFst<StdLatticeArc>> a(rescored,
                                                     rescored.Start());
    EXPECT_EQ(a.Value().weight.End(), 3);
  }
}

TEST(FstLmTest, UnreadableWordsRemovePathsAndEmptyLmsRescoreToNothing) {
  const auto lm = MakeLm();
  FstLm fst_lm(*lm, nullptr, -1, 1, 0);
  VectorFst<StdLatticeArc> rescored;
  // "1 4" and "2" both lead to state 2. Word 4 is found neither after word 1 nor after backing
  // off, so that path dies, and "2" remains at 2 + final 1.5 = 3.5.
  const auto some = MakeLattice({{0, 1, 1, 0, 1}, {1, 4, 1, 0, 2},
                                 {0, 2, 1, 0, 2}},
                                {2});
  ASSERT_TRUE(fst_lm.Rescore(*some, nullptr, &rescored, nullptr).ok());
  EXPECT_EQ(Paths(rescored), std::vector<std::string>{" 2:2 / 1,3.5"});
  const auto none = MakeLattice({{0, 4, 1, 0, 1}}, {1});
  // The output still holds the previous result here, so this also checks that it is replaced.
  // Losing every path gives OK with no states, not an error status.
  ASSERT_TRUE(fst_lm.Rescore(*none, nullptr, &rescored, nullptr).ok());
  EXPECT_EQ(rescored.NumStates(), 0);

  // An FST without a start state is what IsEmpty reports. Rescoring with it succeeds and leaves
  // nothing.
  StdVectorFst empty;
  FstLm empty_lm(empty, nullptr, -1, 1, 0);
  EXPECT_TRUE(empty_lm.IsEmpty());
  EXPECT_FALSE(fst_lm.IsEmpty());
  ASSERT_TRUE(empty_lm.Rescore(*some, nullptr, &rescored, nullptr).ok());
  EXPECT_EQ(rescored.NumStates(), 0);
}

TEST(FstLmTest, SentenceEndLeadsIntoOneSuperFinalState) {
  const auto lm = MakeLm();
  // "1 2" ends in LM state 2 (final 1.5); "3" ends in state 0 with rescoring
  // weight 0 there, so its final weight is exactly One.
  FstLm fst_lm(*lm, nullptr, kSentenceEnd, 1, 0);
  VectorFst<StdLatticeArc> rescored;
  const auto lattice = TwoPaths();
  ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  int finals = 0;
  int super_final = -1;
  // Every state is scanned because the final weights of the original final states must have been
  // cleared, not just copied onto the new arcs.
  for (int s = 0; s < rescored.NumStates(); ++s) {
    if (rescored.Final(s) != StdLatticeWeight::Zero()) {
      ++finals;
      super_final = s;
    }
  }
  ASSERT_EQ(finals, 1);
  EXPECT_EQ(rescored.Final(super_final), StdLatticeWeight::One());
  // The totals equal those of the run without a sentence end: the final costs 1.5 and 0.5 have
  // only moved onto the 9:9 arcs.
  EXPECT_EQ(Paths(rescored),
            (std::vector<std::string>{" 1:1 2:2 9:9 / 2,2.75",
                                      " 1:1 3:3 9:9 / 2,5"}));

  // A rescoring weight of 0 turns every LM cost into 0, final costs included.
  FstLm free_end(*lm, nullptr, kSentenceEnd, 0, 0);
  ASSERT_TRUE(free_end.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  // Final weights exactly One: epsilon arcs into the super-final state.
  EXPECT_EQ(Paths(rescored), (std::vector<std::string>{" 1:1 2:2 / 2,0",
                                                       " 1:1 3:3 / 2,0"}));
}

TEST(FstLmTest, PartialRescoringKeepsLatticeFinalStates) {
  const auto lm = MakeLm();
  FstLm fst_lm(*lm, nullptr, -1, 1, 0);
  // "1" ends in LM state 1, which is not final: full rescoring backs off to
  // the final unigram state (0.5 + 0.5), partial rescoring ends there.
  const auto partial = MakeLattice({{0, 1, 1, 0, 1}}, {1});
  VectorFst<StdLatticeArc> rescored;
  // Full rescoring totals 1 for the word plus 0.5 for the back-off and 0.5 for the unigram final
  // cost, which is 2.
  ASSERT_TRUE(fst_lm.Rescore(*partial, nullptr, &rescored, nullptr).ok());
  EXPECT_EQ(Paths(rescored), std::vector<std::string>{" 1:1 / 1,2"});
  // Here LM state 1 counts as final with weight One, so only the word's cost of 1 is left.
  ASSERT_TRUE(fst_lm.RescorePartial(*partial, nullptr, &rescored).ok());
  EXPECT_EQ(Paths(rescored), std::vector<std::string>{" 1:1 / 1,1"});
}

TEST(FstLmTest, LookaheadGivesTheSameLattice) {
  const auto lm = MakeLm();
  const nlp_fst::StdILabelLookAheadFst lookahead_lm(*lm);
  // Copied from the lookahead FST and not from lm, because building the lookahead FST renumbers
  // the input labels. Both LMs must read the same numbering for the comparison to mean anything.
  const StdVectorFst plain_lm(lookahead_lm);
  // State 0 has two arcs for word 1. The one into state 4 can only go on with the unknown word 4,
  // so it is a dead end that lookahead can cut early and that plain composition leaves to the
  // final trimming.
  auto lattice = MakeLattice({{0, 1, 1, 10, 1}, {1, 2, 1, 10, 2},
                              {1, 3, 1, 10, 3}, {1, 4, 1, 10, 2},
                              {0, 1, 2, 10, 4}, {4, 4, 1, 10, 2}},
                             {2, 3});
  // The false argument selects the output labels, the side of the lattice that is matched against
  // the LM.
  nlp_fst::LabelLookAheadRelabeler<StdLatticeArc>::Relabel(
      lattice.get(), lookahead_lm, false);
  for (int sentence_end : {-1, kSentenceEnd}) {
    SCOPED_TRACE(sentence_end);
    FstLm with(lookahead_lm, nullptr, sentence_end, 1, 0);
    FstLm without(plain_lm, nullptr, sentence_end, 1, 0);
    EXPECT_TRUE(with.use_lookahead());
    EXPECT_FALSE(without.use_lookahead());
    VectorFst<StdLatticeArc> a, b;
    ASSERT_TRUE(with.Rescore(*lattice, nullptr, &a, nullptr).ok());
    ASSERT_TRUE(without.Rescore(*lattice, nullptr, &b, nullptr).ok());
    // Guards the comparison below, which two empty results would also pass.
    EXPECT_FALSE(Paths(a).empty());
    EXPECT_EQ(Paths(a), Paths(b));
    ASSERT_TRUE(with.RescorePartial(*lattice, nullptr, &a).ok());
    ASSERT_TRUE(without.RescorePartial(*lattice, nullptr, &b).ok());
    EXPECT_EQ(Paths(a), Paths(b));
    VectorFst<DetailedLatticeArc> da, db;
    ASSERT_TRUE(with.RescoreDetailed(*lattice, nullptr, &da).ok());
    ASSERT_TRUE(without.RescoreDetailed(*lattice, nullptr, &db).ok());
    EXPECT_EQ(Paths(da), Paths(db));
    // By now a holds the partial result. It still matches the full detailed one because both
    // surviving paths end in LM states with a final cost, 2 after "1 2" and 0 after "1 3", where
    // partial and full scoring agree.
    EXPECT_EQ(Paths(da), Paths(a));
  }
}

TEST(FstLmTest, CompositionErrorsAreReported) {
  // With the flag on, OpenFst would abort the process on the error instead of marking the result,
  // and no status could be returned.
  FLAGS_fst_error_fatal = false;
  // Arcs out of input-label order: OpenFst's sorted matcher refuses it.
  StdVectorFst unsorted;
  unsorted.AddState();
  unsorted.SetStart(0);
  unsorted.SetFinal(0, 0);
  unsorted.AddArc(0, nlp_fst::StdArc(2, 2, 1, 0));
  unsorted.AddArc(0, nlp_fst::StdArc(1, 1, 1, 0));
  // The mask covers both order bits, so the FST states outright that it is unsorted and the
  // matcher need not work it out.
  unsorted.SetProperties(nlp_fst::kNotILabelSorted, nlp_fst::kILabelSorted |
                                                        nlp_fst::kNotILabelSorted);
  FstLm fst_lm(unsorted, nullptr, -1, 1, 0);
  VectorFst<StdLatticeArc> rescored;
  const auto lattice = TwoPaths();
  const speech::Status status =
      fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr);
  // A failed composition differs from one without paths: both leave no states, but only this one
  // returns an error code.
  EXPECT_EQ(status.code(), UNEXPECTED_INPUT);
  EXPECT_STREQ(status.Message(), "lattice rescoring failed");
  EXPECT_EQ(rescored.NumStates(), 0);
}

// Defaults of the interface.
class PlainRescorer : public LatticeRescoringLm {
 public:
  speech::Status Rescore(const nlp_fst::Fst<StdLatticeArc>& lattice,
                         const void*, nlp_fst::MutableFst<StdLatticeArc>* out,
                         const void* fourth) const override {
    ++calls;
    // Records what the default RescorePartial passes as the last argument, which the test below
    // expects to be null.
    fourth_was_null = fourth == nullptr;
    *out = lattice;
    return speech::Status::OK();
  }
  // The counters are mutable because Rescore is const.
  mutable int calls = 0;
  mutable bool fourth_was_null = false;
};

TEST(LatticeRescoringLmTest, Defaults) {
  PlainRescorer rescorer;
  const auto lattice = TwoPaths();
  VectorFst<StdLatticeArc> out;
  EXPECT_TRUE(rescorer.RescorePartial(*lattice, nullptr, &out).ok());
  EXPECT_EQ(rescorer.calls, 1);
  EXPECT_TRUE(rescorer.fourth_was_null);
  EXPECT_EQ(out.NumStates(), lattice->NumStates());
  VectorFst<DetailedLatticeArc> detailed;
  // The single state is a marker: if a default method cleared or replaced its output, the count
  // checked at the end would no longer be 1.
  detailed.AddState();
  EXPECT_EQ(rescorer.RescoreDetailed(*lattice, nullptr, &detailed).code(),
            NOT_IMPLEMENTED);
  EXPECT_EQ(rescorer.RescorePartialDetailed(*lattice, nullptr, &detailed).code(),
            NOT_IMPLEMENTED);
  EXPECT_EQ(detailed.NumStates(), 1);
  EXPECT_FALSE(rescorer.HasLmModifier());
  EXPECT_FALSE(rescorer.IsEmpty());
}

// The second model's cost replaces the FST cost where it has one.
class ReplaceCombiner : public speech_decoder::WeightCombiner {
 public:
  // The models argument only sets how many models the combiner expects. Asking for two while
  // Modifier supplies one LM creates the case of too few values.
  explicit ReplaceCombiner(int models)
      : WeightCombiner(std::vector<std::string>(models, "m"),
                       std::vector<speech_decoder::WeightCombinationParams>(
                           models)) {}
  bool IsInvertible() const override { return false; }
  IndexedCost Combine(const RescoringWeights& w, int,
                      float lattice_cost) const override {
    // Index -1 says that no model supplied the cost and the lattice cost was kept; index 0 names
    // the model whose cost was used. The detailed test reads this index back.
    if (w[0] == speech_decoder::kNoWeight) return {-1, lattice_cost};
    return {0, w[0]};
  }
  IndexedCost Invert(const RescoringWeights&, int, float c) const override {
    return {-1, c};
  }
};

// The second model: state 0 (word 1 at 5 to state 1, word 3 at 6, "</S>"
// 9 at 0.125; final 0.25), state 1 after word 1 (word 3 at 0.5 to state 2,
// back-off 2), state 2 after "1 3" (back-off 1). It knows "1 3" at its full
// history, where the FST LM backs off.
std::unique_ptr<StdVectorFst> MakeSecondModel() {
  std::vector<BackoffState> states(3);
  // Word 2 is in no state of this model, so backing off does not help either and the first LM's
  // cost for it survives in the tests below.
  states[0].words = {{1, 5.0f, 1}, {3, 6.0f, 0}, {kSentenceEnd, 0.125f, 0}};
  states[0].final_cost = 0.25f;
  states[1].words = {{3, 0.5f, 2}};
  states[1].backoff = 0;
  states[1].backoff_cost = 2.0f;
  states[2].backoff = 0;
  states[2].backoff_cost = 1.0f;
  return MakeBackoffFst(states);
}

struct Modifier {
  // The second model's LM works on this FST through a raw pointer, so a Modifier must outlive the
  // FstLm that uses it. The tests ensure this by declaring it first.
  std::unique_ptr<StdVectorFst> fst = MakeSecondModel();
  // Not freed here: FstLm takes it over, and a test that builds no FstLm must own it itself.
  RescoringComponents* components = nullptr;

  explicit Modifier(int models = 1) {
    auto lm = std::make_unique<speech_decoder::NgramFstRescoringLm>(fst.get());
    EXPECT_TRUE(lm->SetModelName(speech_decoder::RescoringLmParams()).ok());
    components = new RescoringComponents(
        std::move(lm), std::make_unique<ReplaceCombiner>(models));
  }
};

TEST(FstLmTest, ModifierRewritesEveryLmCost) {
  const auto lm = MakeLm();
  const auto lattice = TwoPaths();
  Modifier modifier;
  FstLm fst_lm(*lm, modifier.components, -1, 2, 0);
  EXPECT_TRUE(fst_lm.HasLmModifier());
  VectorFst<StdLatticeArc> rescored;
  // In numbers, 2 * (5 + 0.25 + 1.5) = 13.5 for "1 2" and 2 * (5 + 0.5 + 0.5 + 0.5) = 13 for "1
  // 3".
  ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  // Scale 2. "1 2": 5 from the second model, then its history 1 has no 2
  // (the FST cost 0.25 stays), final 1.5. "1 3": 5, the FST LM's back-off
  // arc (0.5, only scaled), then 0.5 from the second model at its full
  // history "1" while the FST LM backs off, final 0.5.
  EXPECT_EQ(Paths(rescored), (std::vector<std::string>{
                                 " 1:1 2:2 / 2,13.5", " 1:1 3:3 / 2,13"}));
}

TEST(FstLmTest, ModifierWithTooFewValuesKeepsTheScaledFstCost) {
  const auto lm = MakeLm();
  const auto lattice = TwoPaths();
  Modifier modifier(/*models=*/2);
  FstLm fst_lm(*lm, modifier.components, -1, 2, 0);
  VectorFst<StdLatticeArc> rescored;
  ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  // These are the first LM's own totals doubled, 2 * 2.75 and 2 * 5; nothing from the second model
  // gets in.
  EXPECT_EQ(Paths(rescored), (std::vector<std::string>{
                                 " 1:1 2:2 / 2,5.5", " 1:1 3:3 / 2,10"}));
}

TEST(FstLmTest, ModifierKeepsHistoriesApart) {
  // Two paths reach lattice state 2 and FST LM state 0: "3" (second-model
  // history 0) and "1 3" (history 2).
  const auto lm = MakeLm();
  // After "3" or "1 3" both paths continue with the same word 2, so any extra states come from the
  // history alone.
  const auto lattice = MakeLattice({{0, 3, 1, 0, 2}, {0, 1, 1, 0, 1},
                                    {1, 3, 1, 0, 2}, {2, 2, 1, 0, 3}},
                                   {3});
  Modifier modifier;
  FstLm fst_lm(*lm, modifier.components, -1, 1, 0);
  VectorFst<StdLatticeArc> rescored;
  ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  // Same histories would merge the two paths into one state after "3".
  FstLm no_modifier(*lm, nullptr, -1, 1, 0);
  // The run without a modifier is the baseline in which lattice state and LM state alone identify
  // a composed state.
  VectorFst<StdLatticeArc> plain;
  ASSERT_TRUE(no_modifier.Rescore(*lattice, nullptr, &plain, nullptr).ok());
  EXPECT_GT(rescored.NumStates(), plain.NumStates());
  // Keeping the histories apart must not lose or add word sequences: "3 2" and "1 3 2" both
  // remain.
  EXPECT_EQ(Paths(rescored).size(), 2u);
}

TEST(FstLmTest, SentenceEndWeightMovesToTheFinalWeight) {
  const auto lm = MakeLm();
  // "1 </S>" with the sentence end carrying graph cost 10 and acoustic 1.
  const auto lattice =
      MakeLattice({{0, 1, 1, 0, 1}, {1, kSentenceEnd, 1, 10, 2}}, {2});
  Modifier modifier;
  // The lattice weight is 1 here, unlike in the other modifier tests, so the graph cost 10 on the
  // sentence-end arc stays visible and can be followed into the final weight.
  FstLm fst_lm(*lm, modifier.components, kSentenceEnd, 1, 1);
  VectorFst<StdLatticeArc> rescored;
  ASSERT_TRUE(fst_lm.Rescore(*lattice, nullptr, &rescored, nullptr).ok());
  // Word 1: 5 (second model). "</S>" arc: the lattice part weighs One; the
  // LM arc (0.75 after back-off 0.5) stays as matched. Final: the pending
  // (1, 10) moves into the final weight, and the second model scores the
  // sentence end at its history 1 (back-off 2 + 0.125).
  const std::vector<std::string> paths = Paths(rescored);
  ASSERT_EQ(paths.size(), 1u);
  // Label 9 appears twice: once for the lattice's own sentence-end arc and once for the arc into
  // the super-final state, added because the final weight is not One. The second cost is 5 + 0.5 +
  // 0.75 + 12.125 = 18.375, the first is the two acoustic costs.
  EXPECT_EQ(paths[0], " 1:1 9:9 9:9 / 2,18.375");
  // The path's LM arcs: 5 (word 1), the back-off 0.5, 0.75 ("</S>" at the
  // unigram state, as matched), then the final arc (1, 10 + 2.125).
}

TEST(FstLmTest, DetailedRescoringRecordsTheModels) {
  const auto lm = MakeLm();
  const auto lattice = TwoPaths();
  Modifier modifier;
  FstLm fst_lm(*lm, modifier.components, -1, 1, 0);
  VectorFst<DetailedLatticeArc> rescored;
  ASSERT_TRUE(fst_lm.RescoreDetailed(*lattice, nullptr, &rescored).ok());
  ASSERT_NE(rescored.Start(), nlp_fst::kNoStateId);
  // The first arc carries word 1, whose cost of 1 in the FST LM is replaced by 5 from the second
  // model.
  nlp_fst::ArcIterator<VectorFst<DetailedLatticeArc>> first(rescored,
                                                            rescored.Start());
  const speech::DetailedArcInfo& info = first.Value().weight.info();
  ASSERT_EQ(info.rescoring_lm_info_size(), 1);
  EXPECT_EQ(info.rescoring_lm_info(0).rescoring_lm_index(), 0);
  EXPECT_EQ(info.rescoring_lm_info(0).weight(), 5);
  // The first pass holds the old lattice cost, already scaled to 0; the second holds the FST LM's
  // cost as its base and the combined cost as its result.
  ASSERT_EQ(info.rescoring_pass_size(), 2);
  EXPECT_EQ(info.rescoring_pass(0).name(), speech::FIRST);
  EXPECT_EQ(info.rescoring_pass(0).rescored_weight(), 0);  // lattice weight 0
  EXPECT_EQ(info.rescoring_pass(1).name(), speech::SECOND);
  EXPECT_EQ(info.rescoring_pass(1).base_weight(), 1);
  EXPECT_EQ(info.rescoring_pass(1).rescored_weight(), 5);
  // The same sums as in the test with scale 2, here at scale 1: 6.75 and 6.5, so recording details
  // does not change the costs.
  EXPECT_EQ(Paths(rescored), (std::vector<std::string>{" 1:1 2:2 / 2,6.75",
                                                       " 1:1 3:3 / 2,6.5"}));
}

using nlp_fst::StdLatticeArcMapMatcher;
using LatticeMatcher = nlp_fst::Matcher<nlp_fst::Fst<StdLatticeArc>>;
using Sequence =
    nlp_fst::SequenceComposeFilter<LatticeMatcher, StdLatticeArcMapMatcher>;
using Filter = speech_decoder::RescoringLmComposeFilter<Sequence>;

TEST(RescoringLmComposeFilterDeathTest, MisuseIsFatal) {
  const auto lm = MakeLm();
  const auto lattice = TwoPaths();
  Modifier modifier;
  // No FstLm takes the components in this test, so they are owned here. They are declared before
  // the filters, which only borrow them, and so are destroyed after them.
  std::unique_ptr<RescoringComponents> owned(modifier.components);
  // Each call creates fresh matchers because a filter takes over the pair it is given.
  auto make = [&]() {
    auto* m2 = new StdLatticeArcMapMatcher(*lm, nlp_fst::MATCH_INPUT, 1.0f);
    return std::make_unique<Filter>(
        *lattice, m2->GetFst(),
        new LatticeMatcher(*lattice, nlp_fst::MATCH_NONE), m2, owned.get(), 1,
        -1);
  };
  auto filter = make();
  // Death tests run their statement in a child process, so filter stays usable for the checks that
  // follow.
  EXPECT_DEATH(Filter(*filter, /*safe=*/true), "Check failed: !safe");
  EXPECT_DEATH(Filter(*lattice, filter->GetMatcher2()->GetFst()),
               "invalid constructor called");
  EXPECT_DEATH(
      {
        auto* m2 =
            new StdLatticeArcMapMatcher(*lm, nlp_fst::MATCH_INPUT, 1.0f);
        Filter(*lattice, m2->GetFst(),
               new LatticeMatcher(*lattice, nlp_fst::MATCH_NONE), m2, nullptr,
               1, -1);
      },
      "'rescoring_components' Must be non NULL");
  // Copying with safe set to false is the permitted form, and the copy must start at the second
  // model's initial history just as a new filter would.
  Filter copy(*filter, false);
  EXPECT_EQ(copy.Start().GetState2().GetState1().GetState(),
            owned->rescoring_lm()->InitialHistory());
}

}  // namespace
}  // namespace vesko
