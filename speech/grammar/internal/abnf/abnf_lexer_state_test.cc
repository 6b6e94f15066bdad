// The compile state: error text, word labels, the root rule, references and
// the printed form of locations.
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"

#include <string>

#include "gtest/gtest.h"

namespace speech {
namespace {

TEST(AbnfLexerStateTest, InitialValues) {
  AbnfLexerState state;
  EXPECT_EQ(state.include_dir, "");
  EXPECT_EQ(state.file_name(), nullptr);
  EXPECT_TRUE(state.LexerLocationStack().empty());
  EXPECT_EQ(state.location.begin.line, 1);
  EXPECT_EQ(state.location.begin.column, 0);
  EXPECT_EQ(state.location.end.filename, nullptr);
  EXPECT_EQ(state.error_count, 0);
  EXPECT_TRUE(state.script_tags);

  const ParseData& data = state.parse_data;
  EXPECT_EQ(data.root_dir, "./");
  EXPECT_FALSE(data.root_chosen);
  // Value initialization makes all seven boundaries 0.
  EXPECT_EQ(data.range_ends, (std::array<int64_t, 7>{}));
  EXPECT_EQ(data.all.Name(), "all");
  EXPECT_EQ(data.all.Find("<epsilon>"), 0);
  EXPECT_EQ(data.parsing_brackets.Find("{"), 0);
  EXPECT_EQ(data.parsing_brackets.Name(), "parsing brackets");
  // Only the tables that the ParseData constructor leaves without a first symbol are listed; "all"
  // and "parsing brackets" already hold one each.
  for (const nlp_fst::SymbolTable* table :
       {&data.public_rules, &data.all_rules, &data.external_rule_references,
        &data.script_fragments, &data.word_mappings}) {
    EXPECT_EQ(table->NumSymbols(), 0u) << table->Name();
  }
  EXPECT_EQ(data.word_mappings.Name(), "word mappings");
  EXPECT_EQ(data.external_rule_references.Name(), "external rule references");

  ASSERT_TRUE(state.HasNodeRoot());
  EXPECT_EQ(data.root->type(), SrgsNode::GRAMMAR_NODE);
  EXPECT_EQ(data.root->attributes(),
            (SrgsGrammarNode::Attributes{"semantics/1.0", "", "", "", "", ""}));
  EXPECT_EQ(data.root->head(), nullptr);
}

TEST(AbnfLexerStateTest, ErrorsJoinWithNewlines) {
  AbnfLexerState state;
  state.AddError("first");
  EXPECT_EQ(state.error_text, "first");
  state.AddError("second");
  EXPECT_EQ(state.error_text, "first\nsecond");
  EXPECT_EQ(state.error_count, 2);
  // An empty message still counts, and the next one is joined after it.
  AbnfLexerState empty_first;
  empty_first.AddError("");
  empty_first.AddError("x");
  // The separator depends on the text, not on the count: the text is still empty after the first
  // message, so "x" gets no newline before it.
  EXPECT_EQ(empty_first.error_text, "x");
  EXPECT_EQ(empty_first.error_count, 2);
}

TEST(AbnfLexerStateTest, WordLabelsWithAndWithoutDollar) {
  AbnfLexerState state;
  state.AddWordLabel("$x");
  state.AddWordLabel("y");
  // Only one "$" is removed, so this label is stored as "$z" and neither "z" nor "$$z" is a word.
  state.AddWordLabel("$$z");
  EXPECT_TRUE(state.IsLabelAWord("x"));
  EXPECT_TRUE(state.IsLabelAWord("y"));
  EXPECT_TRUE(state.IsLabelAWord("$z"));
  // The lookup strips nothing, so a name has to be passed in its stored form, without the "$" of
  // its declaration.
  EXPECT_FALSE(state.IsLabelAWord("$x"));
  EXPECT_FALSE(state.IsLabelAWord("z"));
  EXPECT_EQ(state.error_count, 0);
}

TEST(AbnfLexerStateTest, EmptyExternalLabelIsAnError) {
  AbnfLexerState state;
  state.SetFileName("g");
  state.location.begin = {state.file_name(), 3, 9};
  // The end column is exclusive: 11 here is printed as 10 in the message below.
  state.location.end = {state.file_name(), 3, 11};
  state.AddWordLabel("");
  EXPECT_EQ(state.error_text, "Abnf error at g:3.9-10, empty external label.");
  EXPECT_EQ(state.error_count, 1);
  // AddWordLabel returns right after recording the error, so no empty name gets into the set.
  EXPECT_TRUE(state.word_labels.empty());
}

TEST(AbnfLexerStateTest, RootRuleComesOnlyFromTheMainText) {
  AbnfLexerState state;
  state.SetFileName("main");
  // A rule of an included file comes first: it is not the root.
  state.LexerLocationStack().push_back(AbnfLocation{});
  state.ChooseRootRule(GrammarReference("lib", "inc.abnf", "inner"));
  EXPECT_FALSE(state.parse_data.root_chosen);
  EXPECT_EQ(state.parse_data.public_rules.NumSymbols(), 0u);
  // Emptying the stack puts the state back in the main text, where a rule may become the root.
  state.LexerLocationStack().clear();

  state.ChooseRootRule(GrammarReference("", "main", "top"));
  // root_chosen is set by now, so this call returns before it changes any field or adds a symbol.
  state.ChooseRootRule(GrammarReference("", "main", "later"));
  const ParseData& data = state.parse_data;
  EXPECT_TRUE(data.root_chosen);
  EXPECT_EQ(data.root_rule, "top");
  EXPECT_EQ(data.root_file, "main");
  // The empty directory of the definition replaces the default "./".
  EXPECT_EQ(data.root_dir, "");
  // Neither the included rule nor the later one was added, so "main#top" is the only symbol and
  // has key 0.
  EXPECT_EQ(data.public_rules.NumSymbols(), 1u);
  EXPECT_EQ(data.public_rules.Find("main#top"), 0);
}

TEST(AbnfLexerStateTest, GrammarReferenceIdentity) {
  GrammarReference reference("dir", "g.abnf", "top");
  EXPECT_EQ(reference.full_id, "g.abnf#top");
  EXPECT_EQ(reference.reserved, "");
  // An empty URI clears the file but keeps the "#", which gives the local key form used for rules
  // of the grammar itself.
  reference.SetUri("");
  EXPECT_EQ(reference.full_id, "#top");
  EXPECT_EQ(reference.file, "");
  EXPECT_EQ(reference.dir, "dir");
  reference.SetUri("other");
  // The id is rebuilt from rule_id each time, so nothing of the earlier "g.abnf" or "#top" is left
  // in it.
  EXPECT_EQ(reference.full_id, "other#top");
}

TEST(AbnfLexerStateTest, FileNamesStayAliveForTheCompilation) {
  AbnfLexerState state;
  state.SetFileName("main");
  const std::string* included = state.KeepFileName("inc.abnf");
  const std::string* main = state.file_name();
  // Enough names to make the vector that owns them reallocate several times; the two pointers
  // taken before must still lead to their strings.
  for (int i = 0; i < 100; ++i) state.KeepFileName("more");
  EXPECT_EQ(*main, "main");
  EXPECT_EQ(*included, "inc.abnf");
}

TEST(AbnfLocationTest, PrintedForms) {
  // a and a_again have equal text at different addresses, so a comparison of pointers alone would
  // take them for two files.
  const std::string a = "a", b = "b", a_again = "a";
  struct Case {
    AbnfLocation location;
    const char* printed;
  };
  // Each location is a begin and an exclusive end, and the end is printed one column back: 2.4 to
  // 2.9 gives "a:2.4-8". In the first two cases the end comes to column 0, the same as the begin,
  // so only "1.0" is printed.
  const Case cases[] = {
      {{{nullptr, 1, 0}, {nullptr, 1, 0}}, "1.0"},
      {{{nullptr, 1, 0}, {nullptr, 1, 1}}, "1.0"},
      {{{&a, 2, 4}, {&a, 2, 9}}, "a:2.4-8"},
      {{{&a, 2, 4}, {&a, 4, 3}}, "a:2.4-4.2"},
      // The end at column 0 stays at column 0.
      {{{&a, 2, 4}, {&a, 3, 0}}, "a:2.4-3.0"},
      {{{&a, 2, 4}, {&b, 1, 2}}, "a:2.4-b:1.1"},
      // Equal names in different strings are the same file.
      {{{&a, 2, 4}, {&a_again, 2, 6}}, "a:2.4-5"},
      {{{nullptr, 2, 4}, {&b, 2, 6}}, "2.4-b:2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(c.location), c.printed);
  // A single position is printed as it stands: column 3 stays 3, with no step back.
  EXPECT_EQ(ToString(AbnfPosition{&b, 7, 3}), "b:7.3");
}

}  // namespace
}  // namespace speech
