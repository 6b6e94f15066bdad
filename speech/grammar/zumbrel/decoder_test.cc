/*
 * Runs Decoder over small hand-built byte FSTs and compares what comes out with expected strings.
 * A grammar is put together from byte chains off one root, decoded with scripted validators, and
 * each hypothesis is flattened to one string, so that a single compare covers text, score and
 * arguments. The strings are sorted first, so the order in which the decoder returns its paths is
 * not checked. The score cache belongs to the test, which can therefore share it between runs or
 * start afresh.
 */
#include "speech/grammar/zumbrel/decoder.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/testing/scripted_validators.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace zumbrel {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using testing::ScriptedValidators;

// Adds a chain of arcs from state `from` whose output labels are the bytes
// of out (input labels alike); returns the last state.
int Chain(StdVectorFst* fst, int from, const std::string& out) {
  int state = from;
  // Unsigned, so that a byte above 127 becomes a positive label; as a signed char it would give a
  // negative one.
  for (unsigned char c : out) {
    const int next = fst->AddState();
    fst->AddArc(state, StdArc(c, c, 0, next));
    state = next;
  }
  return state;
}

int Root(StdVectorFst* fst) {
  // The start state is made on the first call only, so several chains can hang from the same root.
  if (fst->Start() == nlp_fst::kNoStateId) fst->SetStart(fst->AddState());
  return fst->Start();
}

// A union of final paths, one per text, in arc order.
std::function<void(StdVectorFst*)> Paths(std::vector<std::string> texts) {
  // The texts are captured by value, since the returned function runs after this call has ended.
  return [texts](StdVectorFst* fst) {
    const int root = Root(fst);
    // Every text gets its own chain from the root; shared prefixes are not merged.
    for (const std::string& text : texts) fst->SetFinal(Chain(fst, root, text), 0);
  };
}

// "tagged|score|type:name=value@score/words;...".
std::string Render(const Hypothesis& h) {
  std::vector<std::string> args;
  for (const auto& a : h.arguments()) {
    args.push_back(absl::StrFormat("%s:%s=%s@%.2f/%d", a->type, a->name, a->value, a->score,
                                   a->word_count));
  }
  return absl::StrFormat("%s|%.4f|%s", h.tagged_text(), h.score(), absl::StrJoin(args, ";"));
}

struct DecodeRun {
  bool decoded = false;
  std::vector<std::string> hypotheses;  // sorted
};

// Runs one decoder and renders its paths while they are still alive, so the result holds plain
// strings only. The warning flag is handed on only when the caller gives one.
DecodeRun Decode(const StdVectorFst& fst, int bound, ScriptedValidators* defaults,
           ScriptedValidators* users, ScoreCache* cache, bool* warned = nullptr) {
  Decoder decoder(&fst, bound, defaults, users);
  decoder.set_score_cache(cache);
  if (warned != nullptr) decoder.set_walk_warning_flag(warned);
  HypothesisList paths;
  DecodeRun run;
  run.decoded = decoder.Decode(&paths);
  for (const auto& h : paths) run.hypotheses.push_back(Render(*h));
  std::sort(run.hypotheses.begin(), run.hypotheses.end());
  return run;
}

TEST(DecoderTest, Table) {
  struct Case {
    const char* name;
    // Gets an FST without states; a builder that adds none leaves it without a start state.
    std::function<void(StdVectorFst*)> build;
    int bound;
    std::map<std::string, float> scores;  // default validators, by value
    std::vector<std::string> expected;
    // Calls to the default validators; the user validators must get none in any case.
    int score_calls;  // -1: not checked
  };
  // A plain word weighs in at 1 and each word of a span at the span's score: "set" with "five" at
  // 0.2 gives (1 + 0.2) / 2 = 0.6, and two words at 0.8 with one at 0.5 give 2.1 / 3 = 0.7.
  const Case cases[] = {
      {"empty fst", [](StdVectorFst*) {}, 50, {}, {}, 0},
      {"final state with arcs ends its path",
       [](StdVectorFst* fst) {
         // The state after "go " is final and also leads on to "on "; only the shorter path is
         // expected.
         const int go = Chain(fst, Root(fst), "go ");
         fst->SetFinal(go, 0);
         fst->SetFinal(Chain(fst, go, "on "), 0);
       },
       50, {}, {"go |1.0000|"}, 0},
      {"equal state at a full heap is discarded", Paths({"a", "b"}), 1, {}, {"a|2.0000|"}, 0},
      {"better state evicts the lowest", Paths({" x", "b"}), 1, {}, {"b|2.0000|"}, 0},
      {"span at 0.19 is dropped", Paths({"set <NUM:n>five</NUM> "}), 50, {{"five", 0.19f}},
       {}, 1},
      {"span at 0.2 is counted",
       Paths({"set <NUM:n>five</NUM> "}),
       50,
       {{"five", 0.2f}},
       {"set <NUM:n>five</NUM> |0.6000|NUM:n=five@0.20/1"},
       1},
      {"SEM_TAG is not scored and counts no words",
       Paths({"play <SEM_TAG>x y</SEM_TAG> "}),
       50,
       {},
       {"play <SEM_TAG>x y</SEM_TAG> |1.0000|SEM_TAG:SEM_TAG=x y@1.00/0"},
       0},
      {"IE shows in the text but is no argument",
       Paths({"<IE>uh</IE> call "}),
       50,
       {{"uh", 0.5f}},
       {"<IE>uh</IE> call |0.7500|"},
       1},
      {"one score per type and value",
       Paths({"<NUM(2):a>five</NUM> <NUM:b> five </NUM> "}),
       50,
       {{"five", 0.9f}},
       {"<NUM(2):a>five</NUM> <NUM:b> five </NUM> |0.9000|NUM:a=five@0.90/1;NUM:b=five@0.90/1"},
       1},
      {"only span words: weighted average",
       Paths({"<A>one two</A> <B>three</B> "}),
       50,
       {{"one two", 0.8f}, {"three", 0.5f}},
       {"<A>one two</A> <B>three</B> |0.7000|A:A=one two@0.80/2;B:B=three@0.50/1"},
       2},
      {"no counted word scores 2", Paths({"abc"}), 50, {}, {"abc|2.0000|"}, 0},
      {"malformed spans are dropped",
       Paths({"<NUMfive</NUM> ", "<NUM>five/> ", "ok"}),
       50,
       {},
       {"ok|2.0000|"},
       0},
      {"closing alternatives after '/' are separate spans",
       [](StdVectorFst* fst) {
         // Both endings leave the state after "</". Neither closing name equals T, yet both spans
         // count, and their common value "v" is scored once.
         const int slash = Chain(fst, Root(fst), "<T>v</");
         fst->SetFinal(Chain(fst, slash, "A>"), 0);
         fst->SetFinal(Chain(fst, slash, "B>"), 0);
       },
       50,
       {},
       {"<T>v</A>|0.5000|T:T=v@0.50/1", "<T>v</B>|0.5000|T:T=v@0.50/1"},
       1},
      {"NUL bytes are dropped from span strings",
       [](StdVectorFst* fst) {
         const int tag = Chain(fst, Root(fst), "<T>");
         const int eps = fst->AddState();
         // An arc labelled 0 between the tag and its value; it must show up neither in the text
         // nor in the value.
         fst->AddArc(tag, StdArc(0, 0, 0, eps));
         fst->SetFinal(Chain(fst, eps, "v</T>"), 0);
       },
       50,
       {},
       {"<T>v</T>|0.5000|T:T=v@0.50/1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdVectorFst fst;
    c.build(&fst);
    ScriptedValidators defaults, users;
    defaults.scores = c.scores;
    // A new cache for each case: "five" is scored as NUM with different values, and a score kept
    // from the 0.2 case would be found by the one that expects 0.9.
    ScoreCache cache;
    const DecodeRun run = Decode(fst, c.bound, &defaults, &users, &cache);
    // Decode returns false when no hypothesis is left, be it from an empty FST or because the only
    // span was dropped.
    EXPECT_EQ(run.decoded, !c.expected.empty());
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.hypotheses, expected);
    EXPECT_TRUE(users.score_calls.empty());
    if (c.score_calls >= 0) EXPECT_EQ(static_cast<int>(defaults.score_calls.size()), c.score_calls);
  }
}

TEST(DecoderTest, HeapBound) {
  std::vector<std::string> texts;
  // The bytes run from 'A' (65) to '|' (124), which leaves out the space and '<', so no path
  // completes a word or opens a span.
  for (int i = 0; i < 60; ++i) texts.push_back(std::string(1, static_cast<char>('A' + i)));
  StdVectorFst fst;
  Paths(texts)(&fst);
  ScriptedValidators validators;
  ScoreCache cache;
  // A bound of -1 lifts the limit, so all 60 paths come out; 50 cuts the same grammar to 50.
  EXPECT_EQ(Decode(fst, -1, &validators, &validators, &cache).hypotheses.size(), 60u);
  EXPECT_EQ(Decode(fst, 50, &validators, &validators, &cache).hypotheses.size(), 50u);
}

TEST(DecoderTest, UserValidatorsScoreTheirTypesAndTheCacheIsShared) {
  StdVectorFst fst;
  Paths({"<APP:x>maps</APP> <NUM:y>one</NUM> "})(&fst);
  ScriptedValidators defaults, users;
  // The user validators claim APP alone, so "maps" goes to them and "one" to the defaults.
  users.types = {"APP"};
  users.scores = {{"maps", 1.0f}};
  defaults.scores = {{"one", 0.6f}};
  ScoreCache cache;
  Decode(fst, 50, &defaults, &users, &cache);
  // A second action of the same call finds both scores in the cache.
  Decode(fst, 50, &defaults, &users, &cache);
  EXPECT_THAT(users.score_calls, ::testing::ElementsAre("APP:x|maps"));
  EXPECT_THAT(defaults.score_calls, ::testing::ElementsAre("NUM:y|one"));
  EXPECT_EQ(cache.size(), 2u);
  // The key is the type followed by the value, without the argument name. That is why NUM:a and
  // NUM:b with the same value share one score in the table test.
  EXPECT_FLOAT_EQ(cache["APPmaps"], 1.0f);
}

TEST(DecoderTest, SpanCapKeepsTheFirst200Endings) {
  StdVectorFst fst;
  const int value = Chain(&fst, Root(&fst), "<T>");
  std::vector<std::string> values;
  for (int i = 0; i < 201; ++i) {
    // Two letters make each value distinct: 27 gives "bb", and 200, the last, gives "hs".
    const std::string v = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    values.push_back(v);
    // All endings branch off the one state after "<T>", so they compete for the cap of a single
    // span.
    fst.SetFinal(Chain(&fst, value, v + "</T>"), 0);
  }
  ScriptedValidators validators;
  ScoreCache cache;
  // No heap bound here, so that a missing path can only be due to the span cap.
  const DecodeRun run = Decode(fst, -1, &validators, &validators, &cache);
  EXPECT_EQ(run.hypotheses.size(), 200u);
  EXPECT_EQ(validators.score_calls.size(), 200u);
  // The ending past the cap is not even scored.
  EXPECT_THAT(validators.score_calls, ::testing::Not(::testing::Contains("T|" + values[200])));
}

TEST(DecoderTest, WalkBudgetDropsUnfinishedSpansWithOneWarningPerCall) {
  StdVectorFst fst;
  const int root = Root(&fst);
  // An output loop without input inside the span, taken first by the walk.
  const int loop = Chain(&fst, root, "<T>");
  // Each turn adds an 'x' to the span and returns to the same state, so the span's text can grow
  // without end. Only the budget stops the walk.
  fst.AddArc(loop, StdArc(0, 'x', 0, loop));
  fst.SetFinal(Chain(&fst, loop, "</T>"), 0);
  fst.SetFinal(Chain(&fst, root, "ok"), 0);
  ScriptedValidators validators;
  ScoreCache cache;
  bool warned = false;
  TestLogCapture log;
  EXPECT_THAT(Decode(fst, 50, &validators, &validators, &cache, &warned).hypotheses,
              ::testing::ElementsAre("ok|2.0000|"));
  // The flag is still set from the first run, which keeps this one from logging a second warning.
  Decode(fst, 50, &validators, &validators, &cache, &warned);
  EXPECT_TRUE(warned);
  int warnings = 0;
  for (const auto& entry : log.entries()) {
    if (entry.text.find("span walk stopped") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST(DecoderTest, SplitTaggedSpan) {
  std::string tag, value;
  // The argument is the span without its first '<' and last '>'. The value loses the spaces around
  // it but keeps those inside.
  ASSERT_TRUE(SplitTaggedSpan("NUM(2):n>  five six </NUM", &tag, &value));
  EXPECT_EQ(tag, "NUM(2):n");
  EXPECT_EQ(value, "five six");
  // The first string lacks the '>' that ends the tag, the second the "</" that ends the value.
  EXPECT_FALSE(SplitTaggedSpan("NUMfive</NUM", &tag, &value));
  EXPECT_FALSE(SplitTaggedSpan("<NUM>five", &tag, &value));
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
