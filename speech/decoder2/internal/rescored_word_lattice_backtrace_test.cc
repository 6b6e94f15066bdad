#include "speech/decoder2/internal/rescored_word_lattice_backtrace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/internal/prospective_backtrace.h"
#include "speech/decoder2/rescoring/testing/scripted_rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::VectorFst;
using testing::ScriptedComponents;
using testing::ScriptedRescoringLm;

using State = RescoredWordLatticeBacktraceState;

FstSearchParams Params(int32_t word_tokens) {
  FstSearchParams params;
  params.set_response(FstSearchParams::RESCORED_WORD_LATTICE);
  params.set_num_word_tokens(word_tokens);
  return params;
}

// The word sequences of the lattice's paths.
std::set<std::vector<int32_t>> WordSequences(
    const VectorFst<StdLatticeArc>& fst) {
  std::set<std::vector<int32_t>> out;
  std::vector<int32_t> words;
  std::function<void(int)> walk = [&](int s) {
    if (fst.Final(s) != StdLatticeArc::Weight::Zero()) out.insert(words);
    for (fst::ArcIterator<VectorFst<StdLatticeArc>> it(fst, s); !it.Done();
         it.Next()) {
      const StdLatticeArc& arc = it.Value();
      if (arc.olabel != 0) words.push_back(arc.olabel);
      walk(arc.nextstate);
      if (arc.olabel != 0) words.pop_back();
    }
  };
  if (fst.Start() >= 0) walk(fst.Start());
  return out;
}

// Start, then words a (1) and b (2) in frame 1, then word c (3) from both
// into one trace in frame 2 (a-c the cheaper graph path).
struct TwoContexts {
  explicit TwoContexts(Backtrace* backtrace, int32_t extra_b = 1) {
    start = backtrace->StartTrace(0);
    start->cost = 0;
    a = backtrace->Extend(start, nullptr, 0, 1, 1, 1.0f, 2.0f);
    b = backtrace->Extend(start, nullptr, 0, 2, 1, 1.0f, 2.0f + extra_b);
    c = backtrace->Extend(a, nullptr, 0, 3, 2, 0.5f, a->cost + 1.5f);
    backtrace->Extend(b, c, 0, 3, 2, 0.5f, b->cost + 1.5f);
  }
  Trace* start;
  Trace* a;
  Trace* b;
  Trace* c;
};

TEST(RescoredWordLatticeBacktraceTest, CostsAreAcousticPlusCombinedLmCosts) {
  ScriptedRescoringLm* lm = nullptr;
  auto components = ScriptedComponents(&lm);
  // Word 3 after word 1 costs 4, after word 2 costs 0.5: the LM turns the
  // graph's preference around.
  lm->cost = [](int32_t history, int32_t word) {
    if (word == 3) return history == 1 ? 4.0f : 0.5f;
    return 1.0f;
  };
  RescoredWordLatticeBacktrace backtrace(components.get());
  backtrace.Init(Params(2));
  backtrace.Clear();
  TwoContexts t(&backtrace);
  // a: acoustic 1, graph 1 + LM 1.
  EXPECT_FLOAT_EQ(t.a->cost, 3.0f);
  EXPECT_FLOAT_EQ(t.a->graph_cost, 2.0f);
  // c over b: acoustic 2 + 1, graph 1 + 1 (b) + 0.5 + 0.5 (c).
  EXPECT_FLOAT_EQ(t.c->cost, 6.0f);
  EXPECT_FLOAT_EQ(t.c->graph_cost, 3.0f);
  EXPECT_EQ(t.c->predecessor, t.b);
  auto* c = static_cast<State*>(t.c);
  ASSERT_TRUE(c->HasLatticeStates());
  EXPECT_EQ(c->histories->NumHistories(), 2);
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(backtrace.GetLattice({t.c}, &lattice));
  EXPECT_EQ(WordSequences(lattice),
            (std::set<std::vector<int32_t>>{{1, 3}, {2, 3}}));
}

TEST(RescoredWordLatticeBacktraceTest, OneHistoryKeepsTheCheapestFirstOnTies) {
  ScriptedRescoringLm* lm = nullptr;
  auto components = ScriptedComponents(&lm);
  RescoredWordLatticeBacktrace backtrace(components.get());
  backtrace.Init(Params(1));
  backtrace.Clear();
  // Equal totals: the first offered (over a) stays, and b's arrival adds no
  // arc, so the lattice has one path.
  TwoContexts t(&backtrace, /*extra_b=*/0);
  auto* c = static_cast<State*>(t.c);
  ASSERT_EQ(c->histories->NumHistories(), 1);
  EXPECT_EQ(c->histories->histories()[0].lm_state, 13);
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(backtrace.GetLattice({t.c}, &lattice));
  EXPECT_EQ(WordSequences(lattice), (std::set<std::vector<int32_t>>{{1, 3}}));
}

TEST(RescoredWordLatticeBacktraceTest, SilentArcsShareAndRejectedWordsFallBack) {
  ScriptedRescoringLm* lm = nullptr;
  auto components = ScriptedComponents(&lm);
  lm->rejected_word = 4;
  RescoredWordLatticeBacktrace backtrace(components.get());
  backtrace.Init(Params(2));
  backtrace.Clear();
  Trace* start = backtrace.StartTrace(0);
  start->cost = 0;
  Trace* a = backtrace.Extend(start, nullptr, 0, 1, 1, 1.0f, 2.0f);
  // A silent arc: the new trace shares a's histories.
  auto* s = static_cast<State*>(backtrace.Extend(a, nullptr, 5, 0, 2, 0.25f,
                                                 a->cost + 1.25f));
  EXPECT_FALSE(s->HasLatticeStates());
  EXPECT_EQ(s->Holder(), a);
  // A second arrival materialises it, with the pending graph cost carried.
  backtrace.Extend(a, s, 5, 0, 2, 0.5f, a->cost + 2.0f);
  ASSERT_TRUE(s->HasLatticeStates());
  EXPECT_FLOAT_EQ(s->histories->histories()[0].pending, 0.25f);
  // A rejected word continues from the fallback history at its own cost.
  auto* r = static_cast<State*>(backtrace.Extend(s, nullptr, 0, 4, 3, 1.0f,
                                                 s->cost + 1.5f));
  EXPECT_EQ(r->histories->histories()[0].lm_state, 0);
  EXPECT_FLOAT_EQ(r->graph_cost, s->graph_cost + 1.0f);
}

TEST(RescoredWordLatticeBacktraceTest, WithoutComponentsNothingIsRescored) {
  RescoredWordLatticeBacktrace backtrace(nullptr);
  backtrace.Init(Params(2));
  backtrace.Clear();
  TwoContexts t(&backtrace);
  EXPECT_FLOAT_EQ(t.a->cost, 2.0f);
  EXPECT_FLOAT_EQ(t.c->cost, 3.5f);
  auto* c = static_cast<State*>(t.c);
  // One LM state (0) for both arrivals: one history.
  ASSERT_EQ(c->histories->NumHistories(), 1);
  EXPECT_EQ(c->histories->histories()[0].lm_state, 0);
}

class TableMapper : public FstTupleStateMapper {
 public:
  int32_t Map(int32_t state) const override { return state % 10; }
  bool IsValid() const override { return true; }
};

TEST(ProspectiveBacktraceTest, ReachabilityFollowsTheBestHistory) {
  ScriptedRescoringLm* lm = nullptr;
  auto components = ScriptedComponents(&lm);
  // From the start the LM continues with words 1 and 2; after word 1 with
  // word 3. Word w stands for the label w (range [w, w + 1) of 0..9), and
  // word 0 for label 0.
  lm->next_words = {{0, {0, 1, 2}}, {1, {3}}};
  const std::vector<int32_t> labels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  RescoringReachability::WordRanges ranges;
  for (int32_t w = 0; w < 10; ++w) ranges.emplace_back(w, w + 1);
  RescoringReachability reachability(ranges, labels, lm);
  TableMapper mapper;
  std::unique_ptr<Backtrace> backtrace(
      CreateBacktrace(FstSearchParams::RESCORED_WORD_LATTICE,
                      components.get(), &reachability, &mapper));
  ASSERT_NE(dynamic_cast<ProspectiveBacktrace*>(backtrace.get()), nullptr);
  EXPECT_EQ(backtrace->ProspectiveMode(), 1);
  backtrace->Init(Params(2));
  backtrace->Clear();
  Trace* start = backtrace->StartTrace(0);
  start->cost = 0;
  EXPECT_TRUE(backtrace->IsReachable(start, 11));   // label 1
  EXPECT_TRUE(backtrace->IsReachable(start, 2));    // label 2
  EXPECT_FALSE(backtrace->IsReachable(start, 13));  // label 3
  // A state mapped to 0 is never reachable, though the set holds 0.
  EXPECT_FALSE(backtrace->IsReachable(start, 20));
  Trace* a = backtrace->Extend(start, nullptr, 0, 1, 1, 1.0f, 2.0f);
  EXPECT_TRUE(backtrace->IsReachable(a, 3));
  EXPECT_FALSE(backtrace->IsReachable(a, 1));
  // A silent trace answers for its holder.
  Trace* s = backtrace->Extend(a, nullptr, 0, 0, 2, 0.0f, 3.0f);
  EXPECT_TRUE(backtrace->IsReachable(s, 3));
  // Garbage collection keeps the sets of marked traces only.
  backtrace->Mark(s);
  backtrace->Sweep(1e20f);
  EXPECT_TRUE(backtrace->IsReachable(s, 3));
  EXPECT_EQ(reachability.cache_size(), 1u);
}

TEST(RescoredWordLatticeBacktraceTest, CreatedForItsResponseType) {
  ScriptedRescoringLm* lm = nullptr;
  auto components = ScriptedComponents(&lm);
  std::unique_ptr<Backtrace> plain(
      CreateBacktrace(FstSearchParams::RESCORED_WORD_LATTICE,
                      components.get(), nullptr, nullptr));
  EXPECT_NE(dynamic_cast<RescoredWordLatticeBacktrace*>(plain.get()), nullptr);
  EXPECT_EQ(plain->ProspectiveMode(), 0);
}

}  // namespace
}  // namespace speech_decoder
