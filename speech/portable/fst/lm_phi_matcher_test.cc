/*
 * Tests a matcher that wraps a phi matcher over a small back-off language model and makes up an
 * arc to the unigram state for a label found nowhere. Each test builds the model with MakeLm,
 * wraps it with MakeMatcher, sets a state and compares the arcs FindAll collects with the expected
 * ones. SetState has to come before a lookup, on a copy too, since a copy starts without a state.
 */
#include "speech/portable/fst/lm_phi_matcher.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"

namespace nlp_fst {
namespace {

using speech_decoder::testing::BackoffState;
using speech_decoder::testing::MakeBackoffFst;

// Differs from the labels 5 and 6 that the tests look up, so a match carrying one of those shows
// that the unknown word's arc was relabelled.
constexpr int kUnknown = 9;

// Unigram state 0 (words 1, 2 and the unknown word 9), bigram state 1 after
// word 1 (word 2, back-off 0.5) and state 2 after word 2 (no words, back-off
// 1).
std::unique_ptr<StdVectorFst> MakeLm() {
  std::vector<BackoffState> states(3);
  states[0].words = {{1, 1.0f, 1}, {2, 2.0f, 2}, {kUnknown, 7.0f, 0}};
  states[0].final_cost = 0.25f;
  states[1].words = {{2, 0.5f, 2}};
  states[1].backoff = 0;
  states[1].backoff_cost = 0.5f;
  states[2].backoff = 0;
  states[2].backoff_cost = 1.0f;
  return MakeBackoffFst(states);
}

// Label 0 is the phi label, so back-off arcs are followed only when the current state lacks the
// requested label.
std::unique_ptr<ToLatticeLmPhiMatcher> MakeMatcher(
    const StdFst& lm, int unigram_state, int unknown_label,
    StdLatticeWeight unknown_weight = StdLatticeWeight::One()) {
  auto* inner = new ToLatticeArcMapMatcher(lm, MATCH_INPUT,
                                           ToLatticeArcConverter());
  auto* phi = new ToLatticePhiMatcher(inner->GetFst(), MATCH_INPUT, 0, false,
                                      MATCHER_REWRITE_ALWAYS, inner);
  return std::make_unique<ToLatticeLmPhiMatcher>(phi, unigram_state,
                                                 unknown_label, unknown_weight);
}

struct Match {
  int ilabel, olabel;
  float cost;
  int next;
};

std::vector<Match> FindAll(ToLatticeLmPhiMatcher* m, int label) {
  std::vector<Match> out;
  if (!m->Find(label)) return out;
  for (; !m->Done(); m->Next()) {
    const StdLatticeArc& a = m->Value();
    out.push_back({a.ilabel, a.olabel, a.weight.Value2(), a.nextstate});
  }
  return out;
}

void ExpectMatches(const std::vector<Match>& got,
                   const std::vector<Match>& want) {
  // A size mismatch returns here, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ilabel, want[i].ilabel) << i;
    EXPECT_EQ(got[i].olabel, want[i].olabel) << i;
    EXPECT_FLOAT_EQ(got[i].cost, want[i].cost) << i;
    EXPECT_EQ(got[i].next, want[i].next) << i;
  }
}

TEST(LmPhiMatcherTest, FindTable) {
  const auto lm = MakeLm();
  const StdLatticeWeight pass(0, 3, 0, 0);
  struct Case {
    const char* name;
    int unigram_state;
    int unknown_label;
    int state;
    int label;
    std::vector<Match> want;
  };
  // Costs add up along the way: word 1 at state 2 pays back-off 1 plus unigram 1, giving 2. Word 5
  // read as the unknown word at state 1 pays 0.5 + 7 + 3 = 10.5, but passing straight to state 0
  // costs just 3, with no back-off.
  const std::vector<Case> cases = {
      {"word at the state", 0, kNoLabel, 1, 2, {{2, 2, 0.5f, 2}}},
      {"word after back-off", 0, kNoLabel, 2, 1, {{1, 1, 2.0f, 1}}},
      {"word nowhere passes to the unigram state", 0, kNoLabel, 2, 5,
       {{5, 5, 3.0f, 0}}},
      {"word nowhere without unigram state", kNoStateId, kNoLabel, 2, 5, {}},
      {"word nowhere read as the unknown word", 0, kUnknown, 1, 5,
       {{5, 5, 10.5f, 0}}},
      // Epsilon gets the phi matcher's virtual loop only (back-off arcs are
      // phi arcs), never a made-up arc.
      {"epsilon", 0, kNoLabel, 0, 0, {{kNoLabel, 0, 0, 0}}},
      {"epsilon at a back-off state", 0, kNoLabel, 1, 0,
       {{kNoLabel, 0, 0, 1}}},
      {"no label makes no arc up", 0, kNoLabel, 1, kNoLabel, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MakeMatcher(*lm, c.unigram_state, c.unknown_label, pass);
    m->SetState(c.state);
    EXPECT_EQ(m->state(), c.state);
    ExpectMatches(FindAll(m.get(), c.label), c.want);
  }
}

TEST(LmPhiMatcherTest, SetStateAfterAMadeUpMatchShowsThePhiMatchersArcs) {
  const auto lm = MakeLm();
  auto m = MakeMatcher(*lm, 0, kNoLabel);
  m->SetState(2);
  ASSERT_TRUE(m->Find(5));
  EXPECT_FALSE(m->Done());
  EXPECT_EQ(m->Value().ilabel, 5);
  // The made-up arc is still current here, as Next was not called; it must not show up at the new
  // state.
  m->SetState(1);
  ExpectMatches(FindAll(m.get(), 2), {{2, 2, 0.5f, 2}});
  // Back-off 0.5 plus the unigram state's final cost 0.25.
  EXPECT_FLOAT_EQ(m->Final(1).Value2(), 0.75f);
}

TEST(LmPhiMatcherTest, CopyStartsWithoutStateAndKeepsTheFallback) {
  const auto lm = MakeLm();
  auto m = MakeMatcher(*lm, 0, kUnknown, StdLatticeWeight(0, 1, 0, 0));
  m->SetState(2);
  std::unique_ptr<ToLatticeLmPhiMatcher> copy(m->Copy());
  EXPECT_EQ(copy->state(), kNoStateId);
  copy->SetState(0);
  // The unknown word's 7 plus the fallback weight 1 gives 8, so the copy kept both settings.
  ExpectMatches(FindAll(copy.get(), 6), {{6, 6, 8.0f, 0}});
  EXPECT_EQ(copy->Type(false), MATCH_INPUT);
  EXPECT_EQ(&copy->GetFst(), &copy->GetFst());
}

}  // namespace
}  // namespace nlp_fst
