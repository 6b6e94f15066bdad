// The ABNF compiler end to end: the word strings, costs and semantic output
// of compiled grammars, the word table, the failures of the input checks and
// of the driver (undefined and recursive references, grammars too large)
// and their log lines, the deepest grammars on a thread stack as small as an
// app's, and includes.
#include "speech/grammar/internal/abnf_compiler.h"

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "file/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/internal/abnf/abnf_parse.h"
#include "speech/grammar/internal/abnf/abnf_to_fst.h"
#include "speech/grammar/internal/abnf/testing/abnf_cases.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech_grammar {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdFst;
using nlp_fst::StdVectorFst;
using speech::MALFORMED_GRAMMAR_INPUT;
using testing::HasSubstr;
using testing::StartsWith;

// What one compilation left behind. The FST pointers start null, so a test can tell that a failed
// compilation filled in nothing, and script_tags starts true, so a false must have been written by
// the compiler.
struct Compiled {
  speech::Status status;
  std::unique_ptr<StdVectorFst> grammar;
  std::unique_ptr<StdVectorFst> semantics;
  bool script_tags = true;
};

// The name set here is "g", which is why messages read "Error in uri g" and the label of rule $b
// is "g#b".
speech::GrammarInput Input(const std::string& text) {
  speech::GrammarInput input;
  input.set_grammar_name(speech::abnf_testing::kGrammarName);
  input.set_type(speech::GrammarInput::ABNF);
  input.mutable_abnf_input()->set_grammar(text);
  return input;
}

Compiled CompileInput(const speech::GrammarInput& input, bool normalize = false,
                      bool append_silence = false, const std::string& include_dir = "") {
  Compiled out;
  AbnfCompiler compiler;
  out.status = compiler.Compile(input, normalize, append_silence, include_dir, &out.grammar,
                                &out.semantics, &out.script_tags);
  return out;
}

Compiled CompileText(const std::string& text, bool normalize = false,
                     bool append_silence = false, const std::string& include_dir = "") {
  return CompileInput(Input(text), normalize, append_silence, include_dir);
}

// Without a table, or when the table has no name for the label, label 7 is written "#7", so it
// still shows up in a listing.
std::string Name(const nlp_fst::SymbolTable* symbols, StdArc::Label label) {
  const std::string name = symbols != nullptr ? symbols->Find(label) : "";
  return name.empty() ? absl::StrCat("#", label) : name;
}

bool IsMarker(const std::string& name) { return name == "<S>" || name == "</S>"; }

// The word strings (output side) of at most `max_words` words, markers not
// counted, that `fst` accepts, with their best costs.
std::map<std::vector<std::string>, float> Accepted(const StdFst& fst, int max_words) {
  // A shortest-path search over pairs of an FST state and the words written on the way there.
  // Paths that meet in a state with different words stay apart; those with the same words share
  // the lower cost. The word limit ends loops that write words. Loops that write none end because
  // another round is no cheaper, provided their total cost is not negative.
  std::map<std::pair<StdArc::StateId, std::vector<std::string>>, float> best;
  std::deque<std::pair<StdArc::StateId, std::vector<std::string>>> todo;
  std::map<std::vector<std::string>, float> accepted;
  if (fst.Start() == nlp_fst::kNoStateId) return accepted;
  best[{fst.Start(), {}}] = 0;
  todo.push_back({fst.Start(), {}});
  while (!todo.empty()) {
    const auto key = todo.front();
    todo.pop_front();
    const float cost = best[key];
    for (nlp_fst::ArcIterator<StdFst> it(fst, key.first); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      std::vector<std::string> words = key.second;
      if (arc.olabel != 0) words.push_back(Name(fst.OutputSymbols(), arc.olabel));
      int count = 0;
      for (const auto& w : words) count += IsMarker(w) ? 0 : 1;
      // Tested after the arc's word was added, so a path that already has max_words words may
      // still follow arcs that write nothing or a marker, and so reach a final state.
      if (count > max_words) continue;
      const std::pair<StdArc::StateId, std::vector<std::string>> next{arc.nextstate, words};
      const float next_cost = cost + arc.weight.Value();
      const auto found = best.find(next);
      // The margin keeps rounding from counting as a gain; without it, sums that differ in their
      // last bits could queue a pair again and again.
      if (found == best.end() || next_cost < found->second - 1e-6f) {
        best[next] = next_cost;
        todo.push_back(next);
      }
    }
  }
  // Final costs are added after the search, since a word string may end in several states and the
  // lowest total counts. An infinite final cost marks a state that is not final.
  for (const auto& [key, cost] : best) {
    const float final_cost = fst.Final(key.first).Value();
    if (final_cost == std::numeric_limits<float>::infinity()) continue;
    const auto found = accepted.find(key.second);
    if (found == accepted.end() || cost + final_cost < found->second) {
      accepted[key.second] = cost + final_cost;
    }
  }
  return accepted;
}

// The output symbols of the best path of `fst` that reads `words`, or
// "<rejected>".
std::string BestOutput(const StdFst& fst, const std::vector<std::string>& words) {
  struct Best {
    float cost;
    std::vector<std::string> output;
  };
  // The same search as in Accepted, but a pair holds how many of the words have been read instead
  // of the words written. That number cannot pass words.size(), so the pairs are finitely many.
  std::map<std::pair<StdArc::StateId, size_t>, Best> best;
  std::deque<std::pair<StdArc::StateId, size_t>> todo;
  if (fst.Start() == nlp_fst::kNoStateId) return "<rejected>";
  best[{fst.Start(), 0}] = Best{0, {}};
  todo.push_back({fst.Start(), 0});
  while (!todo.empty()) {
    const auto key = todo.front();
    todo.pop_front();
    const Best here = best[key];
    for (nlp_fst::ArcIterator<StdFst> it(fst, key.first); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      size_t pos = key.second;
      // An epsilon input moves on without reading a word. Otherwise names are compared, not
      // labels, because the words were spelled with the grammar FST's table and this FST has its
      // own. The length test comes first to keep words[pos] in range.
      if (arc.ilabel != 0) {
        if (pos == words.size() || Name(fst.InputSymbols(), arc.ilabel) != words[pos]) continue;
        ++pos;
      }
      Best next{here.cost + arc.weight.Value(), here.output};
      if (arc.olabel != 0) next.output.push_back(Name(fst.OutputSymbols(), arc.olabel));
      const auto found = best.find({arc.nextstate, pos});
      if (found == best.end() || next.cost < found->second.cost - 1e-6f) {
        best[{arc.nextstate, pos}] = next;
        todo.push_back({arc.nextstate, pos});
      }
    }
  }
  const Best* result = nullptr;
  float result_cost = std::numeric_limits<float>::infinity();
  for (const auto& [key, b] : best) {
    if (key.second != words.size()) continue;
    const float cost = b.cost + fst.Final(key.first).Value();
    // An infinite final cost cannot win the strict comparison, so words that end in a non-final
    // state still give "<rejected>". On equal costs the first pair in map order stays.
    if (cost < result_cost) {
      result_cost = cost;
      result = &b;
    }
  }
  if (result == nullptr) return "<rejected>";
  return result->output.empty() ? "-" : absl::StrJoin(result->output, " ");
}

// The listing of the shared compile cases.
std::string Listing(const Compiled& compiled) {
  // Keyed by the joined words, so that the lines come out in the byte order the cases are written
  // in.
  std::map<std::string, std::string> lines;
  for (const auto& [words, cost] : Accepted(*compiled.grammar, 4)) {
    const std::string joined = absl::StrJoin(words, " ");
    // Adding 0.0f turns minus zero into zero; otherwise "%.4f" would print "-0.0000" and the
    // expected text would not match.
    lines[joined] = absl::StrFormat("%s | %.4f | %s\n", joined.empty() ? "-" : joined,
                                    cost + 0.0f, BestOutput(*compiled.semantics, words));
  }
  std::string out;
  for (const auto& [joined, line] : lines) out += line;
  return out;
}

std::vector<std::string> WithoutMarkers(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (!IsMarker(w)) out.push_back(w);
  }
  return out;
}

// The listing is compared as one text, so a word string too many or too few fails just as a wrong
// cost does. The status is asserted first because Listing dereferences both FSTs.
TEST(AbnfCompilerTest, CompileCases) {
  for (const auto& c : speech::abnf_testing::CompileCases()) {
    SCOPED_TRACE(c.name);
    const Compiled compiled = CompileText(c.grammar, c.normalize, c.append_silence);
    ASSERT_TRUE(compiled.status.ok()) << compiled.status;
    EXPECT_EQ(Listing(compiled), c.accepted);
    ASSERT_NE(compiled.grammar->OutputSymbols(), nullptr);
    EXPECT_EQ(compiled.grammar->OutputSymbols()->Name(), "Gwords");
    ASSERT_NE(compiled.semantics->OutputSymbols(), nullptr);
    EXPECT_EQ(compiled.semantics->OutputSymbols()->Name(), "all");
    if (c.append_silence) {
      // The markers are optional in the semantics FST and write nothing.
      for (const auto& [words, cost] : Accepted(*compiled.grammar, 4)) {
        EXPECT_EQ(BestOutput(*compiled.semantics, WithoutMarkers(words)),
                  BestOutput(*compiled.semantics, words));
      }
    }
  }
}

TEST(AbnfCompilerTest, ParserMessagesComeBackAsMalformedInput) {
  // Where the compiler's message differs: an empty text fails the input
  // check, and a reference that no file defines fails after the parse.
  const std::map<std::string, std::string> compiler_messages = {
      {"empty grammar", "Abnf input needs either url or grammar filled."},
      {"valid grammar", "Error in uri g, rule g.abnf#r not defined."},
  };
  for (const auto& c : speech::abnf_testing::MessageCases()) {
    SCOPED_TRACE(c.name);
    const Compiled compiled = CompileText(c.grammar);
    std::string expected = c.errors;
    // Looked up by the case's name, so renaming "valid grammar" in the shared table would bring
    // back its parse errors as the expectation.
    const auto found = compiler_messages.find(c.name);
    if (found != compiler_messages.end()) expected = found->second;
    if (expected.empty()) {
      EXPECT_TRUE(compiled.status.ok()) << compiled.status;
      continue;
    }
    EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
    EXPECT_THAT(compiled.status.Message(), StartsWith(expected));
    EXPECT_EQ(compiled.grammar, nullptr);
    EXPECT_EQ(compiled.semantics, nullptr);
  }
}

// "$r0 = x; $rN = $rN-1 $rN-1;": the expansion of $r<n> has 2^n copies of x.
std::string DoublingRules(int n) {
  // DoublingRules(2) gives $a = $r2, $r0 = x, $r1 = $r0 $r0 and $r2 = $r1 $r1: $r1 stands for two
  // x and $r2 for four. The text grows by one line while the expansion doubles.
  std::string text = absl::StrCat("$a = $r", n, ";\n$r0 = x;\n");
  for (int i = 1; i <= n; ++i) absl::StrAppend(&text, "$r", i, " = $r", i - 1, " $r", i - 1, ";\n");
  return text;
}

// $r0 = $r1; ... $r<n-1> = $r<n>; $r<n> = x;
std::string ChainRules(int n) {
  // The result has n + 1 rules: ChainRules(2) is $r0 = $r1, $r1 = $r2 and $r2 = x. A chain of 1000
  // rules is therefore ChainRules(999).
  std::string text;
  for (int i = 0; i < n; ++i) absl::StrAppend(&text, "$r", i, " = $r", i + 1, ";\n");
  absl::StrAppend(&text, "$r", n, " = x;\n");
  return text;
}

// Messages are compared whole. A recursion message names the cycle without the way to it: $a leads
// to $b, $c and $b again, and the text is "$b -> $c -> $b". DoublingRules(24) stops at $r19, where
// 2^19 = 524288 copies of x, at more than four states and arcs apiece, pass the limit of 2097152.
// ChainRules(20000) stops at $r1000, just like the chain of 1001 rules.
TEST(AbnfCompilerTest, DriverFailures) {
  const struct {
    const char* name;
    std::string grammar;
    std::string message;
  } cases[] = {
      {"undefined local reference", "$a = $b;",
       "Abnf error: Public label $b missing.\n"
       "Abnf error: There were 1 references to undefined public labels."},
      {"private rules are not referenced", "$a = $b $c; private $b = x;",
       "Abnf error: Public label $b missing.\n"
       "Abnf error: Public label $c missing.\n"
       "Abnf error: There were 2 references to undefined public labels."},
      {"undefined external rule", "$a = x $other.abnf#r;",
       "Error in uri g, rule other.abnf#r not defined."},
      {"recursion", "public $a = x $a;", "Abnf error: Recursive rule reference: $a -> $a"},
      {"recursion through two rules", "$a = $b;\n$b = x [$a];",
       "Abnf error: Recursive rule reference: $a -> $b -> $a"},
      {"recursion below the root", "$a = y $b;\n$b = $c;\n$c = x | $b;",
       "Abnf error: Recursive rule reference: $b -> $c -> $b"},
      {"the first cycle found", "$a = $b | $c;\n$c = $c;\n$b = $b;",
       "Abnf error: Recursive rule reference: $b -> $b"},
      {"GARBAGE", "$a = x $GARBAGE;", "GARBAGE special rules not handled"},
      {"GARBAGE in a rule the root does not reach", "$a = x;\n$b = $GARBAGE;",
       "GARBAGE special rules not handled"},
      {"nested bounded repeats", "$a = ((((b<31>)<31>)<31>)<31>)<31>;",
       "Abnf error: Grammar too large: its rules would need more than 2097152 states and "
       "arcs."},
      {"references that double", DoublingRules(24),
       "Abnf error: Grammar too large: expanding $r19 gives more than 2097152 states and "
       "arcs."},
      // The expansion's cost grows with the square of the depth.
      {"a chain of references one too deep", ChainRules(1000),
       "Abnf error: Grammar too deep: rule references from $r0 nest more than 1000 rules deep "
       "at $r1000."},
      {"a chain of 20000 references", ChainRules(20000),
       "Abnf error: Grammar too deep: rule references from $r0 nest more than 1000 rules deep "
       "at $r1000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the compilation and anew for each case, so that the entries read below belong to
    // this case alone.
    speech::TestLogCapture log;
    const Compiled compiled = CompileText(c.grammar);
    EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
    EXPECT_EQ(compiled.status.Message(), c.message);
    EXPECT_EQ(compiled.grammar, nullptr);
    EXPECT_EQ(compiled.semantics, nullptr);
    // The Java binding answers only false: every line of the reason must be
    // in the log at ERROR.
    std::string errors;
    for (const auto& entry : log.entries()) {
      if (entry.priority >= ANDROID_LOG_ERROR) errors += entry.text + "\n";
    }
    for (absl::string_view line : absl::StrSplit(c.message, '\n')) {
      EXPECT_THAT(errors, HasSubstr(std::string(line)));
    }
  }
  // Below the cap the doubling grammar compiles.
  const Compiled compiled = CompileText(DoublingRules(8));
  ASSERT_TRUE(compiled.status.ok()) << compiled.status;
  // DoublingRules(8) stands for 2^8 = 256 copies of x, so a limit of 256 words is just enough for
  // its one string to be listed.
  EXPECT_EQ(Accepted(*compiled.grammar, 256).begin()->first.size(), 256u);
  // A chain of 1000 rules is as deep as a grammar may go.
  const Compiled chain = CompileText(ChainRules(999));
  ASSERT_TRUE(chain.status.ok()) << chain.status;
  EXPECT_EQ(Accepted(*chain.grammar, 4).size(), 1u);
}

// The stack of the threads apps compile grammars on, 1 MB or less; the
// sanitized build's frames are several times larger.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ABNF_TEST_ASAN 1
#endif
#endif
#if defined(ABNF_TEST_ASAN) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kAppThreadStack = size_t{1} << 20;
#else
constexpr size_t kAppThreadStack = size_t{256} << 10;
#endif

// Runs `body` on a thread of its own with a stack of `bytes`.
void RunOnStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // Waiting here keeps body, and what it captured by reference, alive while the thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `core` inside 256 groups, as deep as the scanner lets groups nest: plain
// parentheses, or each form of group in turn (alternatives under a loop, an
// optional group with a tag, one or more, weighted alternatives that may be
// left out).
std::string Nested(const std::string& core, bool every_form) {
  std::string text = core;
  // With every_form, the first four rounds turn x into "(x | bako)*", put that in "[... {t}]",
  // then in "(...)+", then in "(/0.5/ ... | /0.5/ bako)<0-1>". The 256 rounds give 64 of each
  // form, and the last, i = 255, leaves the weighted form outermost.
  for (int i = 0; i < 256; ++i) {
    if (!every_form) {
      text = "(" + text + ")";
      continue;
    }
    switch (i % 4) {
      case 0:
        text = "(" + text + " | bako)*";
        break;
      case 1:
        text = "[" + text + " {t}]";
        break;
      case 2:
        text = "(" + text + ")+";
        break;
      default:
        text = "(/0.5/ " + text + " | /0.5/ bako)<0-1>";
        break;
    }
  }
  return text;
}

// Parsing, emission, expansion and the tree's destruction must not take
// stack in proportion to the depth of the grammar.
TEST(AbnfCompilerTest, DeepestGrammarsCompileOnAnAppThreadStack) {
  // The chain ends with "$r998 = $r999;" and leaves $r999 open, so that the third case can define
  // it as nested groups and reach both depth limits in one grammar.
  std::string chain;
  for (int i = 0; i < 999; ++i) absl::StrAppend(&chain, "$r", i, " = $r", i + 1, ";\n");
  const struct {
    const char* name;
    std::string grammar;
  } cases[] = {
      {"groups", "public $root = " + Nested("dimu", false) + ";"},
      {"groups of every form", "public $root = " + Nested("dimu", true) + ";"},
      {"1000 rules deep, then groups", chain + "$r999 = " + Nested("dimu", true) + ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compiled compiled;
    // The compilation runs on the small stack, while the search through the FST below runs on the
    // test's own thread.
    RunOnStack(kAppThreadStack, [&] { compiled = CompileText(c.grammar); });
    ASSERT_TRUE(compiled.status.ok()) << compiled.status;
    EXPECT_EQ(Accepted(*compiled.grammar, 1).count({"dimu"}), 1u);
  }
  Compiled deeper;
  // The extra parentheses make 257 groups, one more than allowed, and this failure too has to be
  // reached on the small stack.
  RunOnStack(kAppThreadStack,
             [&] { deeper = CompileText("public $root = (" + Nested("dimu", true) + ");"); });
  EXPECT_THAT(deeper.status.Message(), HasSubstr("groups nested more than 256 deep."));
}

// The size cap of the rule FSTs relies on the estimate being an upper bound
// of what emission adds, in both modes.
TEST(AbnfCompilerTest, EstimateBoundsTheRuleFsts) {
  std::vector<std::string> grammars = {
      "$a = ((b c)<2-5> ([d {t}])*)<3> | (e<0-3>)+ | $b<1-> {u};\n$b = (f | g h)<4-> $NULL;",
      "$a = ((((b)<0-1>)<1-2>)<2>)<0->;",
  };
  for (const auto& c : speech::abnf_testing::CompileCases()) grammars.push_back(c.grammar);
  for (const std::string& grammar : grammars) {
    SCOPED_TRACE(grammar);
    // Calls the parser and the rule builder directly, as the FSTs of single rules are read from
    // the parse state, not from the compiler's results.
    speech::AbnfLexerState state;
    state.SetFileName(speech::abnf_testing::kGrammarName);
    speech::ParseAbnf(grammar, &state);
    ASSERT_EQ(state.error_text, "");
    speech::BuildRuleFsts(&state);
    // Runs in step with the sibling list of rules, so both vectors must hold one FST per rule in
    // the order of the tree.
    size_t i = 0;
    for (const speech::SrgsNode* rule = state.parse_data.root->head(); rule != nullptr;
         rule = rule->next(), ++i) {
      const double estimate = speech::EstimatedFstSize(*rule);
      for (const auto* rules :
           {&state.parse_data.grammar_rule_fsts, &state.parse_data.semantic_rule_fsts}) {
        const StdVectorFst& fst = *(*rules)[i].second;
        // Less the start and final states every rule FST begins with.
        EXPECT_LE(fst.NumStates() - 2 + nlp_fst::CountArcs(fst), estimate);
      }
    }
  }
}

TEST(AbnfCompilerTest, InputChecks) {
  speech::GrammarInput no_abnf = Input("$a = b;");
  no_abnf.clear_abnf_input();
  speech::GrammarInput empty = Input("");
  // This input and the directory one also carry a valid grammar text, so their failures show that
  // an unreadable url does not fall back to the text.
  speech::GrammarInput unreadable = Input("$a = b;");
  unreadable.mutable_abnf_input()->set_url("/no/such/dir/g.abnf");
  speech::GrammarInput directory = Input("$a = b;");
  directory.mutable_abnf_input()->set_url(testing::TempDir());
  const struct {
    const char* name;
    const speech::GrammarInput& input;
    std::string message;
  } cases[] = {
      {"no abnf input", no_abnf, " missing abnf input."},
      {"url and grammar empty", empty, "Abnf input needs either url or grammar filled."},
      {"unreadable url", unreadable, " Unable to open file /no/such/dir/g.abnf"},
      {"url of a directory", directory, " Unable to open file " + testing::TempDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pointer goes in filled and the other null. Both must come back as they were, since these
    // checks fail before the call that writes them. The overload without script_tags is used, so
    // its forwarding is exercised too.
    auto grammar = std::make_unique<StdVectorFst>();
    StdVectorFst* kept = grammar.get();
    std::unique_ptr<StdVectorFst> semantics;
    AbnfCompiler compiler;
    const speech::Status status =
        compiler.Compile(c.input, false, false, "", &grammar, &semantics);
    EXPECT_EQ(status.code(), MALFORMED_GRAMMAR_INPUT);
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(grammar.get(), kept);
    EXPECT_EQ(semantics, nullptr);
  }
}

// The lengths are passed because a string built from the literal alone would end at the NUL. The
// first text is 7 characters, the NUL and 9 more, 17 in all. The second is not empty, so it passes
// the input check and fails in the parser, which sees no rule.
TEST(AbnfCompilerTest, TextEndsAtItsFirstNul) {
  Compiled compiled = CompileText(std::string("$a = b;\0 $c = d e", 17));
  ASSERT_TRUE(compiled.status.ok()) << compiled.status;
  EXPECT_EQ(Listing(compiled), "b | 0.0000 | { b }a\n");
  compiled = CompileText(std::string("\0$a = b;", 8));
  EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
  EXPECT_THAT(compiled.status.Message(), testing::EndsWith("\nAbnf error at EOF, No rule found."));
}

// The first text parses and turns script tags off, then fails on the undefined $b. The field
// starts true, so the false comes from the compiler.
TEST(AbnfCompilerTest, ScriptTagsFlagIsWrittenAlsoOnFailure) {
  Compiled compiled = CompileText("tag-semantics <literal>;\n$a = $b;");
  EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
  EXPECT_FALSE(compiled.script_tags);
  compiled = CompileText("$a = b;");
  EXPECT_TRUE(compiled.script_tags);
}

// Labels do not follow the text: "b" comes first there, yet a is 1 and b is 2. The second "a", in
// $c, adds no entry, and neither do the tag or the name $c. The markers come after "$ROOT", as 4
// and 5, and only with append_silence.
TEST(AbnfCompilerTest, WordTable) {
  for (bool append_silence : {false, true}) {
    const Compiled compiled = CompileText("$a = b a {tag} $c;\n$c = a;", false, append_silence);
    ASSERT_TRUE(compiled.status.ok()) << compiled.status;
    std::vector<std::string> symbols;
    for (const auto& item : *compiled.grammar->OutputSymbols()) {
      symbols.push_back(absl::StrCat(item.Symbol(), " ", item.Label()));
    }
    std::vector<std::string> expected = {"<epsilon> 0", "a 1", "b 2", "$ROOT 3"};
    if (append_silence) {
      expected.push_back("<S> 4");
      expected.push_back("</S> 5");
    }
    EXPECT_EQ(symbols, expected);
  }
}

// The path is an arc that reads the label of $b and writes nothing, then one that reads and writes
// x. The input side thus mixes rule labels from "all" with word labels from "Gwords", while the
// output side carries just the word.
TEST(AbnfCompilerTest, EnteringARuleReadsItsLabel) {
  const Compiled compiled = CompileText("$a = $b;\n$b = x;");
  ASSERT_TRUE(compiled.status.ok()) << compiled.status;
  // The label of $b in "all", which the semantics FST carries.
  const int64_t label_b = compiled.semantics->InputSymbols()->Find("g#b");
  ASSERT_GT(label_b, 0);
  const StdVectorFst& g = *compiled.grammar;
  ASSERT_EQ(g.NumArcs(g.Start()), 1u);
  const StdArc& enter = nlp_fst::ArcIterator<StdVectorFst>(g, g.Start()).Value();
  EXPECT_EQ(enter.ilabel, label_b);
  EXPECT_EQ(enter.olabel, 0);
  ASSERT_EQ(g.NumArcs(enter.nextstate), 1u);
  const StdArc& word = nlp_fst::ArcIterator<StdVectorFst>(g, enter.nextstate).Value();
  EXPECT_EQ(g.OutputSymbols()->Find(word.olabel), "x");
  EXPECT_EQ(word.ilabel, word.olabel);
}

// The include directory is an argument of Compile; the setter inherited from Compiler ends the
// process. EXPECT_DEATH runs it in a child process, so the test itself goes on.
TEST(AbnfCompilerTest, CompilerKind) {
  AbnfCompiler compiler;
  EXPECT_EQ(compiler.GrammarType(), speech::GrammarInput::ABNF);
  EXPECT_DEATH(compiler.SetIncludeFilePath("dir"),
               "SetIncludeFilePath only supported for ABNF grammars");
}

class AbnfCompilerFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running at the same time do
    // not delete each other's files. Removing the directory first clears what an aborted run may
    // have left.
    dir_ = testing::TempDir() + "abnf_compiler_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(file::SetContents(dir_ + "/" + name, text).ok());
  }

  std::string dir_;
};

// Both texts are valid, so the status cannot tell which one was compiled; the listing can.
TEST_F(AbnfCompilerFileTest, UrlWinsOverGrammar) {
  Write("u.abnf", "$u = from file;");
  speech::GrammarInput input = Input("$a = from text;");
  input.mutable_abnf_input()->set_url(dir_ + "/u.abnf");
  const Compiled compiled = CompileInput(input);
  ASSERT_TRUE(compiled.status.ok()) << compiled.status;
  EXPECT_EQ(Listing(compiled), "from file | 0.0000 | { from file }u\n");
}

// With a url set, the empty text gets past the check that turns away an empty inline grammar, and
// the parser fails with its own message.
TEST_F(AbnfCompilerFileTest, EmptyFileHasNoRule) {
  Write("empty.abnf", "");
  speech::GrammarInput input = Input("");
  input.mutable_abnf_input()->set_url(dir_ + "/empty.abnf");
  const Compiled compiled = CompileInput(input);
  EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
  EXPECT_THAT(compiled.status.Message(), testing::EndsWith("\nAbnf error at EOF, No rule found."));
}

// Included names are looked up in dir_. $x finds a rule of the included file without naming the
// file, $inc.abnf#r names both, and the outputs of the two nest inside that of $a. In the cycle
// case the included $x refers back to $a of the main text. Rules that come from an include alone
// do not count as the main text's own, hence "No rule found".
TEST_F(AbnfCompilerFileTest, Includes) {
  Write("inc.abnf", "$x = y;\n$r = z;\n");
  Write("cycle.abnf", "$x = y $a;\n");
  Write("only.abnf", "$x = y;\n");
  const struct {
    const char* name;
    const char* grammar;
    const char* listing;  // or the message
  } cases[] = {
      {"local and external references into an included file",
       "$a = $x $inc.abnf#r;\n#include \"inc.abnf\"\n", "y z | 0.0000 | { { y }x { z }r }a\n"},
      {"a cycle through an included file", "$a = $x;\n#include \"cycle.abnf\"\n",
       "Abnf error: Recursive rule reference: $a -> $x -> $a"},
      {"every rule in an included file", "#include \"only.abnf\"\n",
       "Abnf error at EOF, No rule found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Compiled compiled = CompileText(c.grammar, false, false, dir_);
    // The outcome picks the comparison: a case that should fail but compiles has its listing held
    // against the message, and so fails the test.
    if (compiled.status.ok()) {
      EXPECT_EQ(Listing(compiled), c.listing);
    } else {
      EXPECT_EQ(compiled.status.code(), MALFORMED_GRAMMAR_INPUT);
      EXPECT_THAT(compiled.status.Message(), testing::EndsWith(c.listing));
    }
  }
}

}  // namespace
}  // namespace speech_grammar
