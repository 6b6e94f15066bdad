// The ABNF scanner and parser: tokens with their values and locations, the
// exact error lists of bad grammars, includes, and the trees and tables of
// good ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "file/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/internal/abnf/abnf_parse.h"
#include "speech/grammar/internal/abnf/abnf_scanner.h"
#include "speech/grammar/internal/abnf/testing/abnf_cases.h"

namespace speech {
namespace {

using abnf_testing::kGrammarName;
using testing::ElementsAre;

// Scans the text alone and lists its tokens as the token table does.
std::string Scan(const std::string& text, AbnfLexerState* state) {
  void* scanner = nullptr;
  EXPECT_EQ(abnflex_init(&scanner), 0);
  // Passes all the bytes, NULs included, where ParseAbnf cuts the text at its first NUL.
  abnf_scan_bytes(text.data(), static_cast<int>(text.size()), scanner);
  std::string out;
  // The cap ends the loop even if the end token 0 never comes, so that failure shows as a wrong
  // list and not as a hang.
  for (int i = 0; i < 1000; ++i) {
    AbnfParser::value_type value;
    AbnfLocation location;
    const int token = abnflex(&value, &location, scanner, state);
    out += std::to_string(token);
    // Relies on the string tokens having consecutive numbers from BADSTRING to SEMANTICS. No
    // parser runs here to take over the heap values, so the loop frees them itself.
    if (token >= AbnfParser::token::BADSTRING && token <= AbnfParser::token::SEMANTICS) {
      out += " '" + *value.string_value + "'";
      delete value.string_value;
    } else if (token == AbnfParser::token::LOCALRULE ||
               token == AbnfParser::token::EXTERNALRULE) {
      const GrammarReference* r = value.grammar_reference_value;
      out += absl::StrCat(" [", r->dir, "|", r->file, "|", r->rule_id, "|", r->full_id, "]");
      delete r;
    }
    out += " " + ToString(location) + "\n";
    // The end token is written to the list before the loop stops, so its location is checked as
    // well.
    if (token == 0) break;
  }
  abnflex_destroy(scanner);
  return out;
}

std::string Scan(const std::string& text) {
  AbnfLexerState state;
  state.SetFileName(kGrammarName);
  return Scan(text, &state);
}

// Parses the text as the main grammar "g", resolving includes in `dir`.
struct Parsed {
  // Tests that walk the tree or read local_references must keep the Parsed object alive, because
  // those raw pointers lead to nodes of the tree held by its state.
  explicit Parsed(const std::string& text, const std::string& include_dir = "") {
    state.SetFileName(kGrammarName);
    state.include_dir = include_dir;
    ParseAbnf(text, &state);
  }
  AbnfLexerState state;
};

std::string Errors(const std::string& text, const std::string& include_dir = "") {
  return Parsed(text, include_dir).state.error_text;
}

TEST(AbnfScannerTest, TokenTable) {
  for (const abnf_testing::TokenCase& c : abnf_testing::TokenCases()) {
    EXPECT_EQ(Scan(c.text), c.tokens) << c.name;
  }
}

TEST(AbnfScannerTest, DeclaredWordsAreScannedAsWords) {
  AbnfLexerState state;
  state.SetFileName(kGrammarName);
  // Declares `$x` alone. The scanner compares whole names, so `$xy` still becomes a reference
  // although it starts with the declared word. It fills columns 3 to 5, and the end token repeats
  // that location.
  state.AddWordLabel("x");
  EXPECT_EQ(Scan("$x $xy", &state),
            "266 '$x' g:1.0-1\n"
            "268 [|g|xy|g#xy] g:1.3-5\n"
            "0 g:1.3-5\n");
}

TEST(AbnfScannerTest, ReferencesNameTheFileOfTheGrammar) {
  AbnfLexerState state;
  state.SetFileName("dir/sub/main.abnf");
  // The name is split at its last slash into directory and file, and the full id uses the file
  // part alone, `main.abnf#r`. Locations keep the whole name.
  EXPECT_EQ(Scan("$r", &state),
            "268 [dir/sub|main.abnf|r|main.abnf#r] dir/sub/main.abnf:1.0-1\n"
            "0 dir/sub/main.abnf:1.0-1\n");
}

TEST(AbnfParserTest, MessageTable) {
  for (const abnf_testing::MessageCase& c : abnf_testing::MessageCases()) {
    Parsed parsed(c.grammar);
    EXPECT_EQ(parsed.state.error_text, c.errors) << c.name;
    // Messages are joined by newlines without a final one, so two newlines mean three errors. The
    // empty text is handled apart, since the sum would give 1 for it.
    const int lines =
        std::string(c.errors).empty() ? 0 : 1 + std::count(c.errors, c.errors + strlen(c.errors), '\n');
    EXPECT_EQ(parsed.state.error_count, lines) << c.name;
    if (parsed.state.error_count > 0) {
      EXPECT_TRUE(parsed.state.local_references.empty()) << c.name;
    }
  }
}

TEST(AbnfParserTest, TextEndsAtItsFirstNul) {
  // The length is given because a string built from the literal alone would stop at the NUL. The
  // 18 bytes are 7 of the rule, the NUL, and 10 that would be a syntax error if they were read.
  const std::string text("$a = b;\0 ) garbage", 18);
  Parsed parsed(text);
  EXPECT_EQ(parsed.state.error_count, 0) << parsed.state.error_text;
  EXPECT_TRUE(parsed.state.parse_data.root_chosen);
}

// --- Trees -------------------------------------------------------------------

// Writes every rule as an S-expression: (rule id scope ...), (one-of ...),
// (item [p] ...), (repeat min-max p ...), (ref name), (sigma) and 'token'.
class TreeWriter : public SrgsVisitor {
 public:
  void RuleBegin(const std::string& id, const std::string& scope) override {
    Open("rule " + id + " " + scope);
  }
  void RuleEnd() override { Close(); }
  void OneOfBegin() override { Open("one-of"); }
  void OneOfEnd() override { Close(); }
  void ItemBegin(const std::string& label, double p) override {
    // The weight is written only when it isn't 1, so a bare `(item` means weight 1.
    Open(p == 1.0 ? "item" : absl::StrFormat("item %g", p));
  }
  void ItemEnd() override { Close(); }
  void RepeatBegin(int32_t min, int32_t max, double p) override {
    Open(absl::StrFormat("repeat %d-%d %g", min, max, p));
  }
  void RepeatEnd() override { Close(); }
  void RuleRef(const std::string& name) override { Open("ref " + name); }
  void RuleRefEnd() override { Close(); }
  void Sigma(int32_t label) override { Open("sigma"); }
  void SigmaEnd() override { Close(); }
  void Token(const std::string& token) override { text_ += " '" + token + "'"; }

  std::string text() const { return text_; }

 private:
  void Open(const std::string& what) {
    // Separates a node from the text before it, while the first rule gets no leading space.
    if (!text_.empty() && text_.back() != '(') text_ += " ";
    text_ += "(" + what;
  }
  void Close() { text_ += ")"; }
  std::string text_;
};

std::string Tree(const std::string& grammar) {
  Parsed parsed(grammar);
  // An error fails the test but the tree is still written, so both show in the output. ASSERT_EQ
  // can't be used in a function that returns a value.
  EXPECT_EQ(parsed.state.error_text, "") << grammar;
  TreeWriter writer;
  parsed.state.parse_data.root->Accept(&writer);
  return writer.text();
}

TEST(AbnfParserTest, TreeShapes) {
  // The outer item is one alternative, and a one-of appears when there are several. A weight lands
  // on the item of its alternative: `/0.25/ b | c | d` gives 0.25, 1 and 1. A repeat with no
  // written probability gets 0.5, so `c<2->` becomes (repeat 2-32 0.5 'c'), where 32 means no
  // upper limit, while `d<0-5 /0.3/>` keeps its 0.3.
  const std::pair<const char*, const char*> cases[] = {
      {"$a = b;", "(rule a public (item (item 'b')))"},
      {"private $a = b c;", "(rule a private (item (item 'b') (item 'c')))"},
      {"$a = 1 2 public;", "(rule a public (item (item '1') (item '2') (item 'public')))"},
      {"$a = \"hello world\";", "(rule a public (item (item 'hello' 'world')))"},
      {"$a = /0.25/ b | c | d;",
       "(rule a public (one-of (item 0.25 (item 'b')) (item (item 'c')) (item (item 'd'))))"},
      {"$a = (b | c) | d;",
       "(rule a public (one-of (item (item (one-of (item (item 'b')) (item (item 'c')))))"
       " (item (item 'd'))))"},
      {"$a = [b];", "(rule a public (item (repeat 0-1 0.5 (item (item 'b')))))"},
      {"$a = b* c+ d? e<+ /0.2/> f<* /0.3/> g<? /0.4/>;",
       "(rule a public (item (repeat 0-32 0.5 'b') (repeat 1-32 0.5 'c') (repeat 0-1 0.5 'd')"
       " (repeat 1-32 0.2 'e') (repeat 0-32 0.3 'f') (repeat 0-1 0.4 'g')))"},
      {"$a = b<2> c<2-> d<0-5 /0.3/>;",
       "(rule a public (item (repeat 2-2 0.5 'b') (repeat 2-32 0.5 'c') (repeat 0-5 0.3 'd')))"},
      // Counts above 31 are unbounded, and so is one too large for 32 bits.
      {"$a = b<40> c<1-99999999999>;",
       "(rule a public (item (repeat 32-32 0.5 'b') (repeat 1-32 0.5 'c')))"},
      {"$a = (b c)<3>;", "(rule a public (item (repeat 3-3 0.5 (item (item 'b') (item 'c')))))"},
      // The special rules: NULL and VOID drop their repeat, SIGMA keeps it.
      {"$a = $NULL* $VOID+ $GARBAGE? $SIGMA*;",
       "(rule a public (item (item (ref NULL)) (item (ref VOID)) (repeat 0-1 0.5 (ref GARBAGE))"
       " (repeat 0-32 0.5 (sigma))))"},
      {"$a = ();", "(rule a public (item (item (ref NULL))))"},
      {"$a = $b $g.abnf#r;", "(rule a public (item (item (ref #b)) (item (ref g.abnf#r))))"},
      {"$a = { x }b;", "(rule a public (item (item ' x ') (item 'b')))"},
      {"$a = {}b {a[\t\n]b};", "(rule a public (item (item) (item 'b') (item 'a b')))"},
      {"external $x; external y; $a = $x y $y;",
       "(rule a public (item (item '$x') (item 'y') (item '$y')))"},
      {"$a = b; $c = d;", "(rule a public (item (item 'b'))) (rule c public (item (item 'd')))"},
  };
  for (const auto& [grammar, tree] : cases) EXPECT_EQ(Tree(grammar), tree) << grammar;
}

TEST(AbnfParserTest, RangeOutOfOrderKeepsOneCopy) {
  // Parsed directly, since Tree would also demand an empty error list. With the minimum above the
  // maximum no repeat node is made, and the word stays as a plain item.
  Parsed parsed("$a = b<5-2>;");
  TreeWriter writer;
  parsed.state.parse_data.root->Accept(&writer);
  EXPECT_EQ(writer.text(), "(rule a public (item (item 'b')))");
}

TEST(AbnfParserTest, TablesOfAGrammar) {
  Parsed parsed(
      "$a = b $c {t1} $x.abnf#r;\n"
      "private $c = d {t2} {} \"e f\";\n"
      "public $g = $a $c;\n"
      "tag-semantics <literal>;\n");
  const AbnfLexerState& state = parsed.state;
  ASSERT_EQ(state.error_text, "");
  const ParseData& data = state.parse_data;
  EXPECT_TRUE(data.root_chosen);
  EXPECT_EQ(data.root_rule, "a");
  EXPECT_EQ(data.root_file, "g");
  EXPECT_EQ(data.root_dir, "");
  EXPECT_FALSE(state.script_tags);

  // Lists a table in its iteration order, so ElementsAre checks the order as well as the content.
  auto symbols = [](const nlp_fst::SymbolTable& table) {
    std::vector<std::string> out;
    for (const auto& entry : table) out.push_back(entry.Symbol());
    return out;
  };
  // This table has just the root rule, while state.public_rules below has both public rules.
  EXPECT_THAT(symbols(data.public_rules), ElementsAre("g#a"));
  EXPECT_THAT(symbols(data.all_rules), ElementsAre("g#a", "g#c", "g#g"));
  // The rules share one opening bracket, and each has a closing bracket named after its rule id.
  EXPECT_THAT(symbols(data.parsing_brackets), ElementsAre("{", "}a", "}c", "}g"));
  // The empty tag `{}` in `$c` adds no fragment.
  EXPECT_THAT(symbols(data.script_fragments), ElementsAre("t1", "t2"));
  // BuildRuleFsts copies the other tables into this one later, so after the parse it holds epsilon
  // alone.
  EXPECT_THAT(symbols(data.all), ElementsAre("<epsilon>"));
  EXPECT_EQ(data.external_rule_references.NumSymbols(), 0u);
  EXPECT_EQ(data.word_mappings.NumSymbols(), 0u);

  // Keys are `#` and the rule id, the same form that local references have until
  // ResolveLocalReferences swaps in the full id. The private `$c` has no entry.
  ASSERT_EQ(state.public_rules.size(), 2u);
  EXPECT_EQ(state.public_rules.at("#a").full_id, "g#a");
  EXPECT_EQ(state.public_rules.at("#g").full_id, "g#g");
  // After the parse this holds the reference into another file; local ones join it when they are
  // resolved.
  ASSERT_EQ(data.references.size(), 1u);
  EXPECT_EQ(data.references[0].full_id, "x.abnf#r");
  // Local uses are listed in text order with repeats: `$c` in `$a`, then `$a` and `$c` in `$g`.
  // The parse accepts them unresolved. AbnfToFst would then find `#a` but record `#c` as missing
  // twice, because `$c` is private.
  std::vector<std::string> locals;
  for (const SrgsRuleRefNode* node : state.local_references) locals.push_back(node->name());
  EXPECT_THAT(locals, ElementsAre("#c", "#a", "#c"));
  // The quoted text is split into `e` and `f`; tag texts and rule names add no words.
  EXPECT_THAT(state.words, ElementsAre("b", "d", "e", "f"));

  std::vector<std::string> rules;
  for (const SrgsNode* node = data.root->head(); node != nullptr; node = node->next()) {
    // The cast needs the children of the root to be rule nodes, which BuildRuleFsts enforces with
    // a CHECK. The last figure written is the scope, 1 for public and 0 for private.
    const auto* rule = static_cast<const SrgsRuleNode*>(node);
    rules.push_back(absl::StrCat(rule->rule_id(), " ", rule->full_id(), " ", rule->scope()));
  }
  EXPECT_THAT(rules, ElementsAre("a g#a 1", "c g#c 0", "g g#g 1"));
}

TEST(AbnfParserTest, RuleBeforeAnErrorStaysInTheTree) {
  // The stray `)` costs only the statement of `$c`. The parser resumes after the next semicolon,
  // so `$d` still reaches the tree and one error is recorded.
  Parsed parsed("$a = b; $c = ); $d = e;");
  EXPECT_EQ(parsed.state.error_count, 1);
  TreeWriter writer;
  parsed.state.parse_data.root->Accept(&writer);
  EXPECT_EQ(writer.text(), "(rule a public (item (item 'b'))) (rule d public (item (item 'e')))");
}

// --- Includes ------------------------------------------------------------------

class AbnfIncludeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so tests of this fixture don't share files, and
    // leftovers of an earlier run are removed first. A failed ASSERT here keeps the test body from
    // running.
    dir_ = testing::TempDir() + "abnf_include_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/sub'").c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Write(const std::string& name, const std::string& text) {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
    // file.
    ASSERT_TRUE(file::SetContents(dir_ + "/" + name, text).ok());
  }

  std::string dir_;
};

TEST_F(AbnfIncludeTest, NestedIncludesNameTheirFilesInLocations) {
  Write("a.abnf", "$fa = x;\n#include \"sub/b.abnf\"\n$fa2 = );\n");
  Write("sub/b.abnf", "\n  $fb = /0/ y;\n");
  Parsed parsed("#include \"a.abnf\"\n$main = $fa $fb;\n$m2 = );\n", dir_);
  EXPECT_EQ(parsed.state.error_text,
            "Abnf error at sub/b.abnf:2.8-10, weight must be >= 0.0\n"
            "Abnf error at a.abnf:3.7, Unexpected token: )\n"
            "Abnf error at g:3.6, Unexpected token: )");
  // The root rule comes from the main text, although the includes come first.
  EXPECT_EQ(parsed.state.parse_data.root_rule, "main");
  EXPECT_EQ(parsed.state.parse_data.root_file, "g");
  EXPECT_TRUE(parsed.state.LexerLocationStack().empty());
  EXPECT_TRUE(parsed.state.included_files.empty());
  EXPECT_TRUE(parsed.state.include_streams.empty());
}

TEST_F(AbnfIncludeTest, ReferencesOfAnIncludedFileNameIt) {
  Write("sub/r.abnf", "$inner = x;\n");
  // The include follows `$main`, so the included rule is the last child of the root, the one
  // tail() gives.
  Parsed parsed("$main = y;\n#include <sub/r.abnf>\n", dir_);
  ASSERT_EQ(parsed.state.error_text, "");
  const SrgsRuleNode* inner =
      static_cast<const SrgsRuleNode*>(parsed.state.parse_data.root->tail());
  // The full id leaves out the directory, which is kept in the `dir` of the reference.
  EXPECT_EQ(inner->full_id(), "r.abnf#inner");
  EXPECT_EQ(parsed.state.public_rules.at("#inner").dir, "sub");
}

TEST_F(AbnfIncludeTest, AnErrorSpanningTwoFilesNamesBoth) {
  Write("w.abnf", "$a = /0");
  EXPECT_EQ(Errors("#include \"w.abnf\"\n/ b;\n", dir_),
            "Abnf error at w.abnf:1.5-g:2.0, weight must be >= 0.0");
}

TEST_F(AbnfIncludeTest, SelfAndRepeatedIncludesAreSkipped) {
  Write("a.abnf", "#include \"a.abnf\"\n#include \"g\"\n$fa = x;\n");
  // A file with the main grammar's name really exists, so reading it would add the rule `never`,
  // and its absence can't be blamed on a missing file.
  Write("g", "$never = z;\n");
  Parsed parsed(
      "#include \"a.abnf\"\n#include \"a.abnf\"\n#include <g>\n$main = $fa;\n", dir_);
  EXPECT_EQ(parsed.state.error_text, "");
  std::vector<std::string> rules;
  for (const SrgsNode* n = parsed.state.parse_data.root->head(); n != nullptr; n = n->next()) {
    rules.push_back(static_cast<const SrgsRuleNode*>(n)->rule_id());
  }
  EXPECT_THAT(rules, ElementsAre("fa", "main"));
}

TEST_F(AbnfIncludeTest, MissingFilesAndNamesOutsideTheDirectory) {
  Write("sub/ok.abnf", "$ok = x;\n");
  // Files that exist, but outside the include directory.
  Write("outside.abnf", "$out = x;\n");
  const std::string absolute = dir_ + "/sub/ok.abnf";
  const std::string sub = dir_ + "/sub";
  const std::pair<std::string, std::string> cases[] = {
      {"missing.abnf", "missing.abnf"},
      {absolute, absolute},
      {"../outside.abnf", "../outside.abnf"},
      {"a/../ok.abnf", "a/../ok.abnf"},
      {"..", ".."},
      // A directory opens nothing either.
      {".", "."},
  };
  for (const auto& [name, reported] : cases) {
    const std::string text = "$a = b;\n#include \"" + name + "\"\n;";
    // The opening quote follows `#include` and a space, so it is at column 9, and the closing
    // quote is at 9 plus the name's length plus 1. For `missing.abnf`, 12 characters long, the
    // location is 2.9-22.
    const int column = 9;
    EXPECT_EQ(Errors(text, sub),
              absl::StrFormat("Abnf error at g:2.%d-%d, Unable to open input file: %s", column,
                              column + static_cast<int>(name.size()) + 1, reported))
        << name;
  }
  // Inside the directory, and as given with an empty include directory.
  EXPECT_EQ(Errors("$a = b;\n#include \"ok.abnf\"\n", sub), "");
  // With an empty include directory names are opened as given, so an absolute path and one with
  // `..` both work, though the loop above expects such names to be refused.
  EXPECT_EQ(Errors("$a = b;\n#include \"" + absolute + "\"\n", ""), "");
  EXPECT_EQ(Errors("$a = b;\n#include \"" + sub + "/../outside.abnf\"\n", ""), "");
}

TEST_F(AbnfIncludeTest, NulBytesOfAnIncludedFileAreDropped) {
  // The length of 11 keeps the NUL in the string. Unlike in the main text, the NUL doesn't end the
  // scan, so `c` after it is still read.
  Write("nul.abnf", std::string("$a = b\0 c;\n", 11));
  // The default rule of a flex scanner copies unmatched input to standard output; the capture
  // checks that the NUL isn't echoed that way.
  testing::internal::CaptureStdout();
  Parsed parsed("#include \"nul.abnf\"\n", dir_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(parsed.state.error_text, "");
  EXPECT_THAT(parsed.state.words, ElementsAre("b", "c"));
}

TEST_F(AbnfIncludeTest, ErrorsAtTheEndOfAnIncludedFileEndTheScan) {
  const std::pair<const char*, const char*> cases[] = {
      {"$x = { never closed", "Abnf error at t.abnf:1.19, Unexpected end of input in middle of  never closed"},
      {"$x = { \"in a string", "Abnf error at t.abnf:1.19, Unexpected end of input in middle of  "},
      {"$x = /* open", "Abnf error at t.abnf:1.12, Unexpected end of input in middle of /* open"},
      {"$x = \"no close\n;\n$y = z;", "Abnf error at t.abnf:1.5-2.0, Bad string, no matching close quote on same line: \"no close"},
  };
  for (const auto& [included, first_error] : cases) {
    Write("t.abnf", included);
    Parsed parsed("$main = a;\n#include \"t.abnf\"\n;\n$after = b;\n", dir_);
    // Only the first message is fixed here; others may follow it.
    EXPECT_THAT(parsed.state.error_text, testing::StartsWith(first_error)) << included;
    // The included file's stream must be released even though the scan stopped inside that file.
    EXPECT_TRUE(parsed.state.include_streams.empty());
    // Nothing of the includer after the include line is read.
    EXPECT_EQ(parsed.state.parse_data.all_rules.Find("g#after"), -1) << included;
  }
}

}  // namespace
}  // namespace speech
