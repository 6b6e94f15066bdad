/*
 * Checks token-set lattices on small hand-made searches, with and without rescoring. Drive replays
 * a list of arrivals through StartTrace and Extend and returns the traces, whose sets, costs,
 * state counts and output lattices the tests compare with values worked out by hand. Components
 * builds an n-gram LM for the rescored variant, and SetStorage holds hand-made token sets for
 * testing Merge alone. The traces live in the backtrace's pools, so they can be read only while it
 * exists and until a Sweep or Clear frees them.
 */
#include "speech/decoder2/internal/token_set_lattice_backtrace.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder2/internal/rescored_token_set_lattice_backtrace.h"
#include "speech/decoder2/rescoring/ngram_fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/decoder2/rescoring/testing/backoff_fst.h"
#include "speech/decoder2/word_lattice_backtrace.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using nlp_fst::VectorFst;

// kUnknown has no arc in any state of the LM below, so every history rejects it.
constexpr int kA = 1, kB = 2, kC = 3, kD = 6, kUnknown = 9;
// These are the row numbers of the table in LmFst, so the two have to change together. The
// rescored tests also expect them as token keys.
constexpr int kStart = 0, kUnigram = 1, kHistA = 2, kHistB = 3;

// <s> (0) --eps/0.5--> unigram (1); A history (2) --eps/0.75--> 1 and knows
// D, which the unigram state does not; B history (3) --eps/0.1--> 1.
std::unique_ptr<nlp_fst::StdVectorFst> LmFst() {
  return testing::MakeBackoffFst({
      {{{kA, 1.0f, kHistA}}, kUnigram, 0.5f},
      {{{kA, 2.0f, kHistA}, {kB, 3.0f, kHistB}, {kC, 4.0f, kUnigram}},
       -1, 0, 1.5f},
      {{{kB, 0.25f, kHistB}, {kD, 0.5f, kUnigram}}, kUnigram, 0.75f},
      {{}, kUnigram, 0.1f, 0.2f},
  });
}

class Components {
 public:
  Components() : fst_(LmFst()) {
    auto lm = std::make_unique<NgramFstRescoringLm>(fst_.get());
    EXPECT_TRUE(lm->SetModelName(RescoringLmParams()).ok());
    std::unique_ptr<WeightCombiner> combiner;
    // The model name is read while lm still owns the model; the std::move below leaves lm null.
    EXPECT_TRUE(CreateWeightCombiner({lm->ModelNames()[0]},
                                     {WeightCombinationParams()}, MIN,
                                     &combiner)
                    .ok());
    components_ = std::make_unique<RescoringComponents>(std::move(lm),
                                                        std::move(combiner));
  }
  RescoringComponents* get() { return components_.get(); }

 private:
  // The LM is built on a raw pointer to this FST. Members are destroyed in reverse order, so
  // declaring fst_ first lets it outlive components_.
  std::unique_ptr<nlp_fst::StdVectorFst> fst_;
  std::unique_ptr<RescoringComponents> components_;
};

TEST(LatticeBacktraceRegistryTest, LatticeTypesHaveBacktraces) {
  Components components;
  struct Case {
    int type;
    bool with_components;
    bool rescored;
    bool keep_phones;
  };
  for (const Case& c : std::vector<Case>{
           {FstSearchParams::WORD_TOKEN_LATTICE, false, false, false},
           {FstSearchParams::WORD_TOKEN_PHONEME_LATTICE, false, false, true},
           {FstSearchParams::WORD_TOKEN_LATTICE, true, true, false},
           {FstSearchParams::WORD_TOKEN_PHONEME_LATTICE, true, true, true}}) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<Backtrace> bt(CreateBacktrace(
        c.type, c.with_components ? components.get() : nullptr, nullptr,
        nullptr));
    auto* token_set = dynamic_cast<TokenSetLatticeBacktrace*>(bt.get());
    ASSERT_NE(token_set, nullptr);
    // The cast above succeeds for both variants, since the rescored one is a token-set backtrace
    // too; this one tells them apart.
    EXPECT_EQ(dynamic_cast<RescoredTokenSetLatticeBacktrace*>(bt.get()) !=
                  nullptr,
              c.rescored);
    EXPECT_EQ(token_set->keep_phones(), c.keep_phones);
  }
  std::unique_ptr<Backtrace> word(CreateBacktrace(
      FstSearchParams::WORD_LATTICE, components.get(), nullptr, nullptr));
  EXPECT_NE(dynamic_cast<WordLatticeBacktrace*>(word.get()), nullptr);
}

// Storage for a token set of up to n tokens.
class SetStorage {
 public:
  // Elements of uint64_t give the 8-byte alignment that WordTokenSet asks for, and the extra
  // element makes up for the division rounding down. With an 8-byte header and 24-byte tokens, n =
  // 2 needs 56 bytes and gets 64. n must not be less than tokens.size().
  SetStorage(int n, const std::vector<WordToken>& tokens)
      : words_((sizeof(WordTokenSet) + n * sizeof(WordToken)) / 8 + 1) {
    set()->count = static_cast<int32_t>(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) set()->tokens()[i] = tokens[i];
  }
  WordTokenSet* set() { return reinterpret_cast<WordTokenSet*>(words_.data()); }
  std::vector<std::pair<int, float>> KeysAndTotals() {
    std::vector<std::pair<int, float>> out;
    for (int i = 0; i < set()->count; ++i) {
      out.emplace_back(set()->tokens()[i].key, set()->tokens()[i].total);
    }
    return out;
  }

 private:
  std::vector<uint64_t> words_;
};

// The whole cost is acoustic and the graph cost 0, so a test has only the total to set.
WordToken Token(int key, float total, WordLatticeState* state = nullptr) {
  return WordToken{state, key, total, total, 0};
}

TEST(TokenSetLatticeBacktraceTest, MergeRule) {
  // Merge copies the state pointers without following them, so these two serve only as distinct
  // addresses.
  WordLatticeState a{}, b{};
  struct Case {
    std::string name;
    int n;
    std::vector<WordToken> target;
    std::vector<WordToken> source;
    float v_total;
    std::vector<std::pair<int, float>> expected;
  };
  // The fields are the limit N, the target, the source, the arc's total and the expected result.
  // In the case for at most N tokens, the totals 1, 2 and 3 put the keys in the order 1, 3, 2, and
  // the limit of 2 cuts off the last.
  const std::vector<Case> cases = {
      {"a strictly cheaper incoming token goes first", 2, {Token(1, 2)},
       {Token(2, 1)}, 0, {{2, 1}, {1, 2}}},
      {"equal totals: the target's token first", 2, {Token(1, 2)},
       {Token(2, 2)}, 0, {{1, 2}, {2, 2}}},
      {"a key already kept drops the dearer token", 2, {Token(1, 3)},
       {Token(1, 2)}, 0, {{1, 2}}},
      {"at most N tokens", 2, {Token(1, 1), Token(2, 3)}, {Token(3, 2)}, 0,
       {{1, 1}, {3, 2}}},
      {"N = 1 keeps the cheapest", 1, {Token(1, 3)}, {Token(2, 2)}, 0,
       {{2, 2}}},
      {"the arc weights are added to the incoming tokens", 2, {},
       {Token(1, 1)}, 0.5f, {{1, 1.5f}}},
      {"an empty set contributes nothing", 2, {Token(1, 1)}, {}, 0.5f,
       {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenSetLatticeBacktrace bt(false);
    FstSearchParams params;
    params.set_num_word_tokens(c.n);
    bt.Init(params);
    // The target gets room for N tokens, not just those it starts with, because Merge writes the
    // result back into it.
    SetStorage target(c.n, c.target);
    SetStorage source(c.n, c.source);
    bt.Merge(*source.set(), {c.v_total, c.v_total, 0}, target.set());
    EXPECT_EQ(target.KeysAndTotals(), c.expected);
  }
  // Equal keys and totals: the token already in the target stays.
  TokenSetLatticeBacktrace bt(false);
  FstSearchParams params;
  params.set_num_word_tokens(2);
  bt.Init(params);
  SetStorage target(2, {Token(1, 2, &a)});
  SetStorage source(2, {Token(1, 2, &b)});
  bt.Merge(*source.set(), {0, 0, 0}, target.set());
  ASSERT_EQ(target.set()->count, 1);
  // Key and total are the same for both tokens, so only the state shows which one was kept.
  EXPECT_EQ(target.set()->tokens()[0].state, &a);
}

struct Arrival {
  int from;  // index into the traces so far (0 is the start)
  int to;    // -1: a new trace
  int ilabel;
  int olabel;
  int frame;
  // graph is the cost of this arc alone, while cost is that of the whole path up to its end.
  float graph;
  float cost;
};

std::vector<Trace*> Drive(Backtrace* bt, const std::vector<Arrival>& arrivals) {
  std::vector<Trace*> traces = {bt->StartTrace(0)};
  for (const Arrival& a : arrivals) {
    Trace* to = a.to < 0 ? nullptr : traces[a.to];
    // Every arrival adds an entry, even one that joins an existing trace. Arrival i is therefore
    // traces[i + 1], and a merged trace appears twice.
    traces.push_back(bt->Extend(traces[a.from], to, a.ilabel, a.olabel,
                                a.frame, a.graph, a.cost));
  }
  return traces;
}

const WordTokenSet& SetOf(Trace* t) {
  return static_cast<TokenSetTrace*>(t)->set;
}

FstSearchParams TokenParams(int n, std::vector<int> excluded = {}) {
  FstSearchParams params;
  params.set_num_word_tokens(n);
  for (int w : excluded) params.add_lattice_exclude_words(w);
  return params;
}

TEST(TokenSetLatticeBacktraceTest, ExtendEdgeCases) {
  constexpr int kExcluded = 7;
  {
    SCOPED_TRACE("words hash into the key; an excluded word makes no state");
    TokenSetLatticeBacktrace bt(false);
    bt.Init(TokenParams(2, {kExcluded}));
    const auto t = Drive(&bt, {{0, -1, 3, 10, 1, 0.5f, 1.0f},
                               {1, -1, 4, 11, 2, 0.25f, 2.0f},
                               {2, -1, 5, kExcluded, 3, 0.5f, 3.0f}});
    EXPECT_EQ(SetOf(t[1]).tokens()[0].key, 10);
    // The older word is shifted left by one bit: 10 becomes 20, and 11 ^ 20 is 31.
    EXPECT_EQ(SetOf(t[2]).tokens()[0].key, 11 ^ (10 << 1));
    // The states are the start and one for each of the words 10 and 11. The third arc only adds
    // its weights to the token, which stays on the state of word 11.
    EXPECT_EQ(bt.NumStates(), 3);
    const WordToken& carried = SetOf(t[3]).tokens()[0];
    EXPECT_EQ(carried.state, SetOf(t[2]).tokens()[0].state);
    EXPECT_EQ(carried.key, SetOf(t[2]).tokens()[0].key);
    EXPECT_FLOAT_EQ(carried.total, 3.0f);
    // The graph costs of all three arcs add up: 0.5 + 0.25 + 0.5.
    EXPECT_FLOAT_EQ(carried.graph, 1.25f);
    EXPECT_FLOAT_EQ(t[3]->cost, 3.0f);
    EXPECT_FLOAT_EQ(t[3]->graph_cost, 1.25f);
    // The trace still records its predecessor, although the arc made no lattice state.
    EXPECT_EQ(t[3]->predecessor, t[2]);
  }
  {
    SCOPED_TRACE("the phone variant makes a state at every arc");
    TokenSetLatticeBacktrace bt(true);
    bt.Init(TokenParams(2, {kExcluded}));
    const auto t = Drive(&bt, {{0, -1, 3, 0, 1, 0.5f, 1.0f},
                               {1, -1, 4, kExcluded, 2, 0.5f, 2.0f}});
    EXPECT_EQ(bt.NumStates(), 3);
    // Neither label 0 nor an excluded word changes the key, so it is still the start key.
    EXPECT_EQ(SetOf(t[2]).tokens()[0].key, 0);  // no word for the key
    VectorFst<StdLatticeArc> lattice;
    ASSERT_TRUE(bt.GetLattice({t[2]}, &lattice));
    std::vector<std::pair<int, int>> labels;
    // The lattice is a single path, so following the first arc of each state until one has none
    // visits all of it.
    for (int s = lattice.Start(); lattice.NumArcs(s) > 0;) {
      const StdLatticeArc arc =
          fst::ArcIterator<VectorFst<StdLatticeArc>>(lattice, s).Value();
      labels.emplace_back(arc.ilabel, arc.olabel);
      s = arc.nextstate;
    }
    // Exclusion affects only the key here; the excluded word still appears on its arc.
    EXPECT_EQ(labels,
              (std::vector<std::pair<int, int>>{{3, 0}, {4, kExcluded}}));
  }
  for (const int n : {1, 2}) {
    SCOPED_TRACE("two histories meet; only the first final counts, N=" +
                 std::to_string(n));
    TokenSetLatticeBacktrace bt(false);
    bt.Init(TokenParams(n));
    // start -10-> a, start -11-> b; a and b meet in c over silent arcs.
    const auto t = Drive(&bt, {{0, -1, 1, 10, 1, 0.5f, 1.0f},
                               {0, -1, 2, 11, 1, 0.5f, 1.5f},
                               {1, -1, 3, 0, 2, 0.25f, 2.0f},
                               {2, 3, 3, 0, 2, 0.25f, 2.4f}});
    ASSERT_EQ(t[3], t[4]);
    // The totals are 2.0 through a and 2.4 through b, with different keys, so N = 2 keeps both
    // tokens and N = 1 only the one from a.
    ASSERT_EQ(SetOf(t[3]).count, n);
    EXPECT_EQ(t[3]->predecessor, t[1]);
    VectorFst<StdLatticeArc> lattice;
    // The second final is there to be ignored; it must not add to the result.
    ASSERT_TRUE(bt.GetLattice({t[3], t[1]}, &lattice));
    // The silent arcs made no state, so there is the start plus the word state of each token kept.
    EXPECT_EQ(lattice.NumStates(), 1 + n);
    int finals = 0;
    for (int s = 0; s < lattice.NumStates(); ++s) {
      if (lattice.Final(s) != StdLatticeWeight::Zero()) {
        ++finals;
        // The final weight carries the silent arc: acoustic 0.75, graph 0.25
        // for the first token.
        if (s == 1 || n == 1) {
          EXPECT_FLOAT_EQ(StdLatticeWeight(lattice.Final(s)).Value2(), 0.25f);
        }
      }
    }
    EXPECT_EQ(finals, n);
    // Only the first final trace's tokens: with b's trace first, a's state
    // is not in the lattice.
    VectorFst<StdLatticeArc> only_b;
    ASSERT_TRUE(bt.GetLattice({t[2], t[3]}, &only_b));
    EXPECT_EQ(only_b.NumStates(), 2);
  }
}

TEST(RescoredTokenSetLatticeBacktraceTest, KeysAreLmHistories) {
  Components components;
  RescoredTokenSetLatticeBacktrace bt(components.get(), false);
  bt.Init(TokenParams(2));
  // Clearing between Init and the first StartTrace must leave the backtrace ready for use.
  bt.Clear();
  // start -A-> a (history A), start -C-> b (unigram history); a and b meet
  // in m; B from m reaches history B from both, D only from history A.
  const auto t = Drive(&bt, {{0, -1, kA, kA, 1, 5.0f, 6.0f},
                             {0, -1, kC, kC, 1, 5.0f, 6.0f},
                             {1, -1, 1, 0, 2, 0, 7.0f},
                             {2, 3, 1, 0, 2, 0, 10.5f},
                             {3, -1, kB, kB, 3, 2.0f, 11.0f},
                             {3, -1, kD, kD, 3, 2.0f, 11.0f}});
  // The LM cost replaces the graph cost of the word: 6 - 5 + 1.
  EXPECT_EQ(SetOf(t[1]).tokens()[0].key, kHistA);
  EXPECT_FLOAT_EQ(t[1]->cost, 2.0f);
  EXPECT_FLOAT_EQ(t[1]->graph_cost, 1.0f);
  EXPECT_EQ(t[1]->predecessor, t[0]);
  EXPECT_EQ(SetOf(t[2]).tokens()[0].key, kUnigram);
  // The start state has no arc for C, so it backs off for 0.5 and pays 4.0 in the unigram state.
  // The acoustic cost is 6 - 5 = 1.
  EXPECT_FLOAT_EQ(t[2]->cost, 1.0f + 4.5f);
  // Arrival costs build on the rescored costs 2.0 and 5.5, so each silent arc costs 5. The totals
  // 7.0 and 10.5 have different histories as keys, and both tokens stay.
  ASSERT_EQ(SetOf(t[3]).count, 2);
  // B: both tokens reach history B; only the cheaper stays, and both arcs
  // join its state.
  const WordTokenSet& after_b = SetOf(t[5]);
  // The arc's acoustic cost is 11 - 7 - 2 = 2. History A gives 7 + 2 + 0.25 = 9.25 and the unigram
  // history 10.5 + 2 + 3 = 15.5.
  ASSERT_EQ(after_b.count, 1);
  EXPECT_EQ(after_b.tokens()[0].key, kHistB);
  int arcs = 0;
  // Arcs hang on the state they lead into, so this walk counts the ways of reaching it.
  for (const InputLatticeArc* a = FirstArc<InputLatticeArc>(
           after_b.tokens()[0].state);
       a != nullptr; a = a->next) {
    ++arcs;
  }
  EXPECT_EQ(arcs, 2);
  // D: the unigram history rejects it and its token is dropped.
  const WordTokenSet& after_d = SetOf(t[6]);
  ASSERT_EQ(after_d.count, 1);
  EXPECT_EQ(after_d.tokens()[0].key, kUnigram);
  arcs = 0;
  for (const InputLatticeArc* a = FirstArc<InputLatticeArc>(
           after_d.tokens()[0].state);
       a != nullptr; a = a->next) {
    ++arcs;
    // The silent arcs made no state at m, so the arc comes straight from the state of a.
    EXPECT_EQ(a->source, SetOf(t[1]).tokens()[0].state);
  }
  EXPECT_EQ(arcs, 1);
  VectorFst<StdLatticeArc> lattice;
  ASSERT_TRUE(bt.GetLattice({t[5]}, &lattice));
  // These are the start, a, b and the state after B. The state after D is not on any path to this
  // final trace.
  EXPECT_EQ(lattice.NumStates(), 4);
}

TEST(RescoredTokenSetLatticeBacktraceTest, RejectingEveryTokenLeavesNothing) {
  Components components;
  RescoredTokenSetLatticeBacktrace bt(components.get(), false);
  bt.Init(TokenParams(2));
  bt.Clear();
  const auto t = Drive(&bt, {{0, -1, kA, kA, 1, 1.0f, 2.0f},
                             {0, -1, kUnknown, kUnknown, 1, 1.0f, 2.0f}});
  Trace* empty = t[2];
  EXPECT_EQ(SetOf(empty).count, 0);
  // The cost is assigned, not computed, so an exact comparison holds.
  EXPECT_EQ(empty->cost, 1e20f);
  EXPECT_EQ(empty->graph_cost, 0);
  // An arrival whose step yields no token does not become the predecessor, even of a new trace.
  EXPECT_EQ(empty->predecessor, nullptr);
  VectorFst<StdLatticeArc> lattice;
  EXPECT_FALSE(bt.GetLattice({empty}, &lattice));
  // Taken before the next Extend, to show that stepping from an empty set adds no state.
  const int states = bt.NumStates();
  // A word step from it makes nothing; a merge from it changes nothing.
  Trace* next = bt.Extend(empty, nullptr, kB, kB, 2, 1.0f, 5.0f);
  EXPECT_EQ(SetOf(next).count, 0);
  EXPECT_EQ(next->cost, 1e20f);
  EXPECT_EQ(bt.NumStates(), states);
  Trace* joined = bt.Extend(t[1], nullptr, 1, 0, 2, 0, 3.0f);
  const float cost = joined->cost;
  // The arrival's cost of 0.5 is below the 3.0 of the joined trace, so it would take over as
  // predecessor if the empty set were not left out.
  EXPECT_EQ(bt.Extend(empty, joined, 1, 0, 2, 0, 0.5f), joined);
  EXPECT_EQ(joined->cost, cost);
  EXPECT_EQ(joined->predecessor, t[1]);
  EXPECT_EQ(SetOf(joined).count, 1);
}

TEST(TokenSetLatticeBacktraceTest, SweepPrunesAgainstLiveTokens) {
  TokenSetLatticeBacktrace bt(false);
  bt.Init(TokenParams(2));
  const auto t = Drive(&bt, {{0, -1, 1, 10, 1, 0, 1.0f},
                             {0, -1, 1, 11, 1, 0, 9.0f}});
  ASSERT_EQ(bt.NumStates(), 3);
  // Only the trace of word 10 and, through its predecessor, the start trace are marked. The trace
  // of word 11 is freed, and its state goes because no marked token leads back to it.
  bt.Mark(t[1]);
  bt.Sweep(5.0f);
  EXPECT_EQ(bt.NumStates(), 2);
  EXPECT_EQ(bt.NumTraces(), 2);
  VectorFst<StdLatticeArc> lattice;
  // The pruned lattice must still be readable: the start and the state of word 10.
  ASSERT_TRUE(bt.GetLattice({t[1]}, &lattice));
  EXPECT_EQ(lattice.NumStates(), 2);
  bt.Clear();
  EXPECT_EQ(bt.NumTraces(), 0);
  EXPECT_EQ(bt.NumStates(), 0);
}

TEST(TokenSetLatticeBacktraceDeathTest, NumWordTokensMustBePositive) {
  TokenSetLatticeBacktrace bt(false);
  // The pattern is the condition as CHECK_GT prints it in Init, so renaming the member there means
  // changing this string too.
  EXPECT_DEATH(bt.Init(TokenParams(0)), "num_word_tokens_ > 0");
}

}  // namespace
}  // namespace speech_decoder
