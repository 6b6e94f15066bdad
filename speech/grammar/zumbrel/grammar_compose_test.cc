/*
 * Checks the text composition and the small text functions against hand-built grammars. The
 * composition tests turn a string into a linear FST, compose it with a grammar in the lazy, eager
 * and trimmed forms, and compare the results either as sets of input and output strings or state
 * by state. The eager output and its workspace are carried from case to case on purpose, so data
 * left over from an earlier composition would show up as a mismatch. The remaining tests are
 * mostly tables of inputs with their expected results, including inputs that must be refused.
 */
#include "speech/grammar/zumbrel/grammar_compose.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/grammar_loader.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;
using PathSet = std::set<std::pair<std::string, std::string>>;

// Every (input, output) pair of an acyclic FST, epsilons left out.
void CollectPaths(const nlp_fst::StdFst& fst, int s, std::string in, std::string out,
                  PathSet* paths) {
  // A final state may still have outgoing arcs, so the pair is recorded and the walk goes on.
  // Equal pairs merge in the set, which makes the path counts below counts of distinct pairs.
  if (fst.Final(s) != nlp_fst::StdArc::Weight::Zero()) paths->emplace(in, out);
  for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(fst, s); !it.Done(); it.Next()) {
    const auto& arc = it.Value();
    std::string i = in, o = out;
    // Label 0 is epsilon and adds nothing. The cast keeps one byte, so a label above 255 is
    // collected as its low byte: 257 becomes byte 1.
    if (arc.ilabel) i += static_cast<char>(arc.ilabel);
    if (arc.olabel) o += static_cast<char>(arc.olabel);
    // The strings are passed by value, so sibling arcs extend the same prefix. The recursion
    // follows arcs without marking states, so a cycle would keep it from ending.
    CollectPaths(fst, arc.nextstate, i, o, paths);
  }
}

// An FST without a start state gives the empty set, which differs from a set holding the pair of
// two empty strings, the result when the empty text is accepted.
PathSet Paths(const nlp_fst::StdFst& fst) {
  PathSet paths;
  if (fst.Start() != nlp_fst::kNoStateId) CollectPaths(fst, fst.Start(), "", "", &paths);
  return paths;
}

// EXPECT_TRUE rather than ASSERT_TRUE, because a gtest ASSERT returns without a value and cannot
// be used in a function that returns one.
nlp_fst::StdVectorFst Text(const std::string& text) {
  nlp_fst::StdVectorFst fst;
  EXPECT_TRUE(CompileText(text, &fst));
  return fst;
}

TEST(GrammarComposeTest, CaseInsensitiveAndSigmaMatching) {
  const auto lower = ByteGrammarBuilder().Text("abc").Build();
  const auto upper = ByteGrammarBuilder().Text("ABC").Build();
  // Sigma reads one byte, not one character, so two of them are needed to cover the two bytes c3
  // a9 of the accented letter.
  const auto sigma = ByteGrammarBuilder().Text("x").Sigma().Sigma().Text("y").Build();
  // The same input side, but the two middle bytes are read without being output: the five-byte
  // input "xQ!y" style of text comes out as "xy".
  const auto sigma_eps = ByteGrammarBuilder().Text("x").Sigma(false).Sigma(false).Text("y").Build();
  struct Case {
    const char* name;
    const nlp_fst::StdFst* grammar;
    std::string text;
    bool accepted;
    std::string output;
  };
  const Case cases[] = {
      {"lower", &lower, "abc", true, "abc"},
      // The composed arc takes the grammar's output, the text keeps its case.
      {"upper text", &lower, "ABC", true, "abc"},
      {"mixed text", &lower, "aBc", true, "abc"},
      {"upper grammar", &upper, "abc", false, ""},
      {"upper both", &upper, "ABC", true, "ABC"},
      {"other letters", &lower, "abd", false, ""},
      {"sigma over a two-byte character", &sigma, "x\xc3\xa9y", true, "x\xc3\xa9y"},
      {"sigma over ASCII", &sigma, "xQ!y", true, "xQ!y"},
      {"sigma with epsilon output", &sigma_eps, "x\xc3\xa9y", true, "xy"},
      {"sigma needs a byte", &sigma, "xy", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlp_fst::StdVectorFst composed;
    EXPECT_EQ(AcceptsText(c.text, *c.grammar, &composed), c.accepted);
    // The sentinel shows whether a refused text leaves the caller's string alone.
    std::string output = "untouched";
    EXPECT_EQ(TransduceText(c.text, *c.grammar, &output), c.accepted);
    EXPECT_EQ(output, c.accepted ? c.output : "untouched");
    if (c.accepted) {
      // Matching one element requires exactly one distinct path. For "ABC" against the lower-case
      // grammar that is the pair ("ABC", "abc").
      EXPECT_THAT(Paths(composed), ::testing::ElementsAre(std::pair(c.text, c.output)));
    }
  }
}

// Both alternatives read the same word, so only the weight separates them. The second is expected
// to win although it is listed later, because the first carries the extra cost of 2. The capital
// in "One" shows that case folding applies here too.
TEST(GrammarComposeTest, TransduceTextTakesTheBestPath) {
  const auto grammar =
      ByteGrammarBuilder().Text("one").Output("=1").Cost(2).Or().Text("one").Output("=one").Build();
  std::string output;
  EXPECT_TRUE(TransduceText("One", grammar, &output));
  EXPECT_EQ(output, "one=one");
}

// The tagger's grammars: a plain one with an argument span and an edited one.
struct Grammars {
  // The two alternatives overlap: "wake me at seven" fits the argument span and also the sigma
  // loop, giving two paths, while "wake me up" fits only the loop.
  nlp_fst::StdVectorFst plain = ByteGrammarBuilder()
                                    .Text("wake me at ")
                                    .Argument("TIME(2):when", "seven")
                                    .Or()
                                    .Text("wake me ")
                                    .SigmaLoop()
                                    .Build();
  // The trailing Or() leaves an empty alternative, so "please " and " now" are optional around the
  // call: "call bob" is accepted with neither.
  std::unique_ptr<nlp_fst::StdFst> edited{BuildEditedGrammar(
      new nlp_fst::StdVectorFst(
          ByteGrammarBuilder().Mark(257).Text("call ").SigmaLoop().Mark(259).Build()),
      new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text("please ").Or().Build()),
      new nlp_fst::StdVectorFst(ByteGrammarBuilder().Build()),
      new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text(" now").Or().Build()))};
};

TEST(GrammarComposeTest, LazyAndEagerFormsAgree) {
  Grammars grammars;
  struct Case {
    const nlp_fst::StdFst* grammar;
    std::string text;
    size_t paths;
  };
  const Case cases[] = {
      {&grammars.plain, "wake me at seven", 2},
      {&grammars.plain, "Wake Me At Seven", 2},
      {&grammars.plain, "wake me up", 1},
      {&grammars.plain, "sleep", 0},
      {grammars.edited.get(), "please call bob now", 1},
      {grammars.edited.get(), "call bob", 1},
      {grammars.edited.get(), "phone bob", 0},
  };
  // Shared by the cases below, so a match has to come out right even when it follows a miss such
  // as "sleep".
  ConnectWorkspace workspace;
  ConnectedFst eager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = Text(c.text);
    std::unique_ptr<nlp_fst::StdFst> lazy(ComposeLazily(text, *c.grammar));
    // Copying into a vector FST visits the whole lazy composition. Connect then drops the states
    // that are not on a path from the start to a final state, which the eager form must already
    // have done.
    nlp_fst::StdVectorFst expanded(*lazy);
    nlp_fst::Connect(&expanded);
    ComposeConnected(text, *c.grammar, &workspace, &eager);
    EXPECT_EQ(Paths(eager), Paths(expanded));
    EXPECT_EQ(Paths(eager).size(), c.paths);
    // With false as the second argument, Properties reports only what is already known instead of
    // computing it, so the eager form has to have set both bits itself.
    EXPECT_EQ(eager.Properties(nlp_fst::kAccessible | nlp_fst::kCoAccessible, false),
              nlp_fst::kAccessible | nlp_fst::kCoAccessible);
    EXPECT_EQ(lazy->InputSymbols(), nullptr);
    nlp_fst::StdVectorFst trimmed;
    EXPECT_EQ(ComposeAndConnect(text, *c.grammar, &trimmed), c.paths > 0);
    EXPECT_EQ(Paths(trimmed), Paths(eager));
  }
}

TEST(GrammarComposeTest, EagerFormIsReusedAfterALargerComposition) {
  Grammars grammars;
  ConnectWorkspace workspace;
  ConnectedFst eager;
  // 8 bytes of prefix and 500 of filler, far longer than the 16-byte text that follows, so stale
  // states or arcs would have room to survive.
  const std::string long_text = "wake me " + std::string(500, 'z');
  ComposeConnected(Text(long_text), grammars.plain, &workspace, &eager);
  ASSERT_EQ(Paths(eager).size(), 1);
  ComposeConnected(Text("wake me at seven"), grammars.plain, &workspace, &eager);
  ConnectWorkspace fresh_workspace;
  ConnectedFst fresh;
  ComposeConnected(Text("wake me at seven"), grammars.plain, &fresh_workspace, &fresh);
  EXPECT_EQ(eager.NumStates(), fresh.NumStates());
  EXPECT_EQ(Paths(eager), Paths(fresh));
  // Equal path sets could hide a different numbering or different weights; this compares the
  // states and arcs themselves.
  EXPECT_TRUE(nlp_fst::Equal(eager, fresh));
  // A miss leaves an empty output.
  ComposeConnected(Text("sleep"), grammars.plain, &workspace, &eager);
  EXPECT_EQ(eager.NumStates(), 0);
  EXPECT_EQ(eager.Start(), nlp_fst::kNoStateId);
}

// The eager form is the lazy composition expanded and trimmed by OpenFst's
// Connect, state for state and arc for arc (the decoder walks it in order),
// also when the grammar's index leaves the dead states unexpanded.
TEST(GrammarComposeTest, EagerFormIsTheConnectedComposition) {
  Grammars grammars;
  // The loops on both sides let the argument sit anywhere after the prefix. In "Please SEVEN
  // thirty seven thirty" it can start at byte 7 or at byte 20.
  const auto tagged = ByteGrammarBuilder()
                          .Text("please ")
                          .SigmaLoop()
                          .Argument("ITEM(3):item", "seven thirty")
                          .SigmaLoop()
                          .Build();
  // Folding works one way only: the grammar's 'G' refuses the 'g' of "go aX", while its 'o'
  // accepts the 'O' of "GO aX".
  const auto upper = ByteGrammarBuilder().Text("Go ").Sigma().Text("X").Build();
  // No text byte carries label 257, so "ab" gets through by the second alternative only. The first
  // reads 'a' and then stops, leaving a dead branch to trim.
  const auto nonterminal = ByteGrammarBuilder().Text("a").Arc(257, 257).Text("b").Or().Text("ab").Build();
  // Input-epsilon cycles around a byte: "<a", "b>" inserted any number of
  // times before "c", and a final state reached through epsilons only.
  nlp_fst::StdVectorFst cycle;
  for (int i = 0; i < 4; ++i) cycle.AddState();
  cycle.SetStart(0);
  // Going from state 0 to 1 and back outputs "ab" at a cost of 0.5 without reading input, so
  // accepted texts have endlessly many paths.
  cycle.AddArc(0, nlp_fst::StdArc(0, 'a', 0.5, 1));
  cycle.AddArc(0, nlp_fst::StdArc('c', 'c', 0, 2));
  cycle.AddArc(1, nlp_fst::StdArc(0, 'b', 0, 0));
  cycle.AddArc(2, nlp_fst::StdArc(0, 0, 0, 3));
  // Only repeated bytes pay here: "ccc" reads its first 'c' on the way from state 0 to 2, then
  // takes this loop twice for a cost of 2.
  cycle.AddArc(2, nlp_fst::StdArc('c', 'c', 1, 2));
  cycle.SetFinal(3, 0);
  // OpenFst's composition looks up matches in sorted labels, so a grammar put together arc by arc
  // is sorted by input label first.
  nlp_fst::ArcSort(&cycle, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  struct Case {
    const nlp_fst::StdFst* grammar;
    std::string text;
  };
  // The explicit length 20 keeps the NUL byte inside the string: 7 bytes of "please ", the NUL,
  // and 12 of "seven thirty". The empty text and "cd" on the cycle grammar are refused even though
  // the epsilon cycle can be entered.
  const Case cases[] = {
      {&grammars.plain, "wake me at seven"},
      {&grammars.plain, "WAKE ME AT SEVEN"},
      {&grammars.plain, "wake me up soon"},
      {&grammars.plain, "sleep"},
      {&grammars.plain, ""},
      {&tagged, "please set the alarm for seven thirty in the morning"},
      {&tagged, "Please SEVEN thirty seven thirty"},
      {&tagged, "please seven\xc3\xa9 thirty"},
      {&tagged, std::string("please \0seven thirty", 20)},
      {&tagged, "cancel seven thirty"},
      {&upper, "Go \xffX"},
      {&upper, "go aX"},
      {&upper, "GO aX"},
      {&nonterminal, "ab"},
      {&cycle, "c"},
      {&cycle, "ccc"},
      {&cycle, ""},
      {&cycle, "cd"},
      {grammars.edited.get(), "please call bob now"},
      {grammars.edited.get(), "phone bob"},
  };
  ConnectWorkspace workspace;
  ConnectedFst eager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = Text(c.text);
    std::unique_ptr<nlp_fst::StdFst> lazy(ComposeLazily(text, *c.grammar));
    nlp_fst::StdVectorFst expected(*lazy);
    nlp_fst::Connect(&expected);
    ComposeConnected(text, *c.grammar, &workspace, &eager);
    // Path sets cannot be used here, since the cycle grammar would make CollectPaths recurse
    // without end. A delta of 0 demands identical weights.
    EXPECT_TRUE(nlp_fst::Equal(eager, expected, 0.0f));
    EXPECT_EQ(eager.NumStates(), expected.NumStates());
    EXPECT_EQ(eager.Start(), expected.Start());
    const GrammarIndex index(*c.grammar);
    // The edited grammar does have a start state, as it accepts text, so its empty index means
    // that it is not an expanded FST. For it the indexed call below must work without any pruning.
    EXPECT_EQ(index.empty(), c.grammar == grammars.edited.get());
    ComposeConnected(text, *c.grammar, index, &workspace, &eager);
    EXPECT_TRUE(nlp_fst::Equal(eager, expected, 0.0f));
    EXPECT_EQ(eager.NumStates(), expected.NumStates());
    EXPECT_EQ(eager.Start(), expected.Start());
  }
}

// A grammar with states but no start state (a memory-mapped action file may
// hold one) accepts nothing in every form; its index is empty.
TEST(GrammarComposeTest, GrammarWithoutStartAcceptsNothing) {
  auto grammar = ByteGrammarBuilder().Text("ab").Or().Input("c").Build();
  ASSERT_GT(grammar.NumStates(), 0);
  // The states and arcs stay in place; only the entry point is removed, so a check for zero states
  // would not notice this grammar.
  grammar.SetStart(nlp_fst::kNoStateId);
  const GrammarIndex index(grammar);
  EXPECT_TRUE(index.empty());
  // An empty index has to answer true, since false is a promise that no final state can be
  // reached. The refusals below therefore come from the composition, not from the index.
  EXPECT_TRUE(index.MayContinue(0, 'a', false));
  const auto text = Text("ab");
  ConnectWorkspace workspace;
  ConnectedFst eager;
  ComposeConnected(text, grammar, index, &workspace, &eager);
  EXPECT_EQ(eager.Start(), nlp_fst::kNoStateId);
  EXPECT_EQ(eager.NumStates(), 0);
  std::unique_ptr<nlp_fst::StdFst> lazy(ComposeLazily(text, grammar));
  EXPECT_EQ(lazy->Start(), nlp_fst::kNoStateId);
  nlp_fst::StdVectorFst composed;
  EXPECT_FALSE(AcceptsText("ab", grammar, &composed));
  std::string output = "untouched";
  EXPECT_FALSE(TransduceText("ab", grammar, &output));
  EXPECT_EQ(output, "untouched");
}

// The reason names what keeps every prepared text out: the tagger's text
// ends with one ' ', holds no markup bytes and no whitespace runs.
TEST(GrammarComposeTest, WhyNoTextMatches) {
  const auto grammar = [](const std::string& input) {
    return ByteGrammarBuilder().Input(input).Build();
  };
  nlp_fst::StdVectorFst no_final;
  no_final.SetStart(no_final.AddState());
  // AddState runs while the arguments are evaluated, so state 1 exists before the arc to it is
  // added. Neither state is final.
  no_final.AddArc(0, nlp_fst::StdArc(' ', ' ', 0, no_final.AddState()));
  struct Case {
    const char* name;
    nlp_fst::StdVectorFst rule;
    bool edited;
    std::string reason;  // a part of it; empty: some text matches
  };
  // A reason is due only when each path is ruled out: "a" alone would fail for its missing final
  // space, but the alternative "b " clears the rule. In "a \t" the last byte is a tab, which does
  // not count as the closing ' '.
  const Case cases[] = {
      {"final space",
       ByteGrammarBuilder().Text("launch ").Argument("APP:app", "maps").Text(" ").Build(), false,
       ""},
      {"no final space", ByteGrammarBuilder().Text("launch ").Argument("APP:app", "maps").Build(),
       false, "ends with a space"},
      {"the empty text", grammar(" "), false, ""},
      {"sigma reads the space", ByteGrammarBuilder().Text("x").Sigma().Build(), false, ""},
      {"tab between words", grammar("a\tb "), false, ""},
      {"one path of several", ByteGrammarBuilder().Text("a").Or().Text("b ").Build(), false, ""},
      {"no start", nlp_fst::StdVectorFst(), false, "no start state"},
      {"no final state", no_final, false, "no path from its start state"},
      {"label above the bytes", ByteGrammarBuilder().Arc(300, 300).Text(" ").Build(), false,
       "above 255"},
      {"markup byte", grammar("a<b "), false, "'<', '>' or '/'"},
      {"leading space", grammar(" a "), false, "starts with whitespace"},
      {"two spaces", grammar("a  b "), false, "two whitespace bytes"},
      {"space then tab at the end", grammar("a \t"), false, "ends with a space"},
      // INS_END may read the space.
      {"insertion at the end", ByteGrammarBuilder().Text("go").Mark(259).Build(), true, ""},
      {"insertion mark, not edited", ByteGrammarBuilder().Text("go").Mark(259).Build(), false,
       "ends with a space"},
  };
  for (const Case& c : cases) {
    const std::string why = WhyNoTextMatches(c.rule, c.edited);
    // The empty reason needs its own exact check, because HasSubstr("") would match whatever
    // message came back.
    if (c.reason.empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_THAT(why, ::testing::HasSubstr(c.reason)) << c.name;
    }
  }
}

TEST(GrammarComposeTest, ParseArgumentTag) {
  struct Case {
    const char* tag;
    bool ok;
    const char* type;
    int32_t limit;
    const char* name;
  };
  // Without a colon the name is the whole tag, limit included, as in "NUM(2)". A written limit of
  // -1 is accepted and looks the same as an absent one. 2147483648 is one more than the largest
  // int32 and is refused.
  const Case cases[] = {
      {"DATE(3):when", true, "DATE", 3, "when"},
      {"CONTACT", true, "CONTACT", -1, "CONTACT"},
      {"NUM(2)", true, "NUM", 2, "NUM(2)"},
      {"TIME:at", true, "TIME", -1, "at"},
      {"NUM(-1):n", true, "NUM", -1, "n"},
      {"DATE(x):when", false},
      {"DATE(3:when", false},
      {"DATE(", false},
      {"DATE():when", false},
      {"DATE(2147483648):when", false},
      {"DATE(3x):when", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string type, name;
    // 99 is not an expected limit in the table, so a parser that forgot to store -1 for a missing
    // limit would be caught.
    int32_t limit = 99;
    ASSERT_EQ(ParseArgumentTag(c.tag, &type, &limit, &name), c.ok);
    // The refused rows leave type and name as null pointers, which must not reach the string
    // comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(name, c.name);
  }
}

TEST(GrammarComposeTest, TextFunctions) {
  // Only ' ' separates words, so the tab in "a\tb" leaves one word, and runs of spaces add none.
  const std::pair<const char*, int> words[] = {
      {"  hello   world", 2}, {"", 0}, {"a\tb", 1}, {" ", 0}, {"one two three ", 3}};
  for (const auto& [text, count] : words) EXPECT_EQ(CountWords(text), count) << text;
  // No words gives 1 / (1 + 1) = 0.5, the lowest score; one word gives 1 / (1 + 0.0183), about
  // 0.98201.
  EXPECT_DOUBLE_EQ(WordCountScore(""), 0.5);
  EXPECT_NEAR(WordCountScore("hello"), 0.98201, 1e-5);
  // Digits may be missing on one side of the separator, as in "3." and ".5", but not on both: "+."
  // is refused. Exponents, a second separator and surrounding spaces are refused as well.
  for (const char* yes : {"12", "-1.5", "+,5", "3.", "0", ".5"}) EXPECT_TRUE(IsNumber(yes)) << yes;
  for (const char* no : {"1e5", "1.2.3", "", "-", "+.", "12a", " 12"}) {
    EXPECT_FALSE(IsNumber(no)) << no;
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
