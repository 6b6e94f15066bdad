#include "speech/grammar/zumbrel/grammar_loader.h"

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;

std::vector<int> StartLabels(const nlp_fst::StdFst& fst) {
  std::vector<int> labels;
  for (nlp_fst::ArcIterator<nlp_fst::StdFst> it(fst, fst.Start()); !it.Done(); it.Next()) {
    labels.push_back(it.Value().ilabel);
  }
  return labels;
}

TEST(GrammarLoaderTest, LoadsRulesFromBytesAndFiles) {
  auto sorted = ByteGrammarBuilder().Text("a").Or().Text("c").Build();
  auto unsorted = ByteGrammarBuilder().Text("c").Or().Text("b").Or().Text("a").Build(false);
  ASSERT_THAT(StartLabels(unsorted), ::testing::ElementsAre('c', 'b', 'a'));
  const testing::FarEntries entries = {{"SORTED", &sorted}, {"UNSORTED", &unsorted}};
  const std::string bytes = testing::FarBytes(entries);
  const std::string path = testing::MakeTempDir() + "/rules.far";
  ASSERT_TRUE(testing::WriteFarFile(path, entries));

  struct Case {
    const char* rule;
    std::vector<int> labels;
  };
  for (const Case& c : {Case{"SORTED", {'a', 'c'}}, Case{"UNSORTED", {'a', 'b', 'c'}}}) {
    SCOPED_TRACE(c.rule);
    for (bool from_file : {false, true}) {
      nlp_fst::StdVectorFst* fst = nullptr;
      Status status = from_file ? LoadRuleFromFarFile(path, c.rule, &fst)
                                : LoadRuleFromFarData(bytes, c.rule, &fst);
      ASSERT_TRUE(status.ok()) << status;
      std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
      EXPECT_THAT(StartLabels(*fst), ::testing::ElementsAreArray(c.labels));
      EXPECT_TRUE(fst->Properties(nlp_fst::kILabelSorted, true));
    }
  }
}

TEST(GrammarLoaderTest, FailuresLeaveTheOutputUntouched) {
  auto rule = ByteGrammarBuilder().Text("a").Build();
  const std::string bytes = testing::FarBytes({{"RULE", &rule}});
  const std::string missing = testing::MakeTempDir() + "/missing.far";
  nlp_fst::StdVectorFst* const kUntouched = reinterpret_cast<nlp_fst::StdVectorFst*>(0x1);
  struct Case {
    const char* name;
    std::function<Status(nlp_fst::StdVectorFst**)> load;
    std::string message;
  };
  // An arc to a state past the last one.
  nlp_fst::StdVectorFst dangling = ByteGrammarBuilder().Text("ab").Build();
  dangling.AddArc(0, nlp_fst::StdArc('c', 'c', 0, 7));
  const std::string dangling_bytes = testing::FarBytes({{"RULE", &dangling}});
  // A state whose stored arc count is far beyond the archive's size.
  std::string hostile_arcs = bytes;
  const std::string first_state("\x00\x00\x80\x7f\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  const size_t at = hostile_arcs.find(first_state);
  ASSERT_NE(at, std::string::npos);
  hostile_arcs[at + 9] = 0x10;  // 2^44 arcs
  const Case cases[] = {
      // The archive's FST check refuses it before the rule is looked at.
      {"arc to a missing state",
       [&](auto* fst) { return LoadRuleFromFarData(dangling_bytes, "RULE", fst); },
       "Unable to load far data from string"},
      {"hostile arc count",
       [&](auto* fst) { return LoadRuleFromFarData(hostile_arcs, "RULE", fst); },
       "Unable to load far data from string"},
      {"absent rule in bytes",
       [&](auto* fst) { return LoadRuleFromFarData(bytes, "OTHER", fst); },
       "Unable to find rule in far: OTHER"},
      {"rule differing in case",
       [&](auto* fst) { return LoadRuleFromFarData(bytes, "rule", fst); },
       "Unable to find rule in far: rule"},
      {"empty bytes", [&](auto* fst) { return LoadRuleFromFarData("", "RULE", fst); },
       "Unable to load far data from string"},
      {"absent file", [&](auto* fst) { return LoadRuleFromFarFile(missing, "RULE", fst); },
       "Unable to load far file: " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlp_fst::StdVectorFst* fst = kUntouched;
    Status status = c.load(&fst);
    EXPECT_EQ(status.code(), GENERIC_GRAMMAR_SEMANTIC_ERROR);
    EXPECT_EQ(std::string(status.Message()), c.message);
    EXPECT_EQ(fst, kUntouched);
  }
}

TEST(GrammarLoaderTest, StoredPropertiesAreNotTrusted) {
  // Claims to be a sorted acceptor; it is neither.
  auto liar = ByteGrammarBuilder().Text("c").Or().Input("b").Or().Text("a").Build(false);
  liar.SetProperties(nlp_fst::kILabelSorted | nlp_fst::kAcceptor,
                     nlp_fst::kILabelSorted | nlp_fst::kNotILabelSorted | nlp_fst::kAcceptor |
                         nlp_fst::kNotAcceptor);
  const std::string bytes = testing::FarBytes({{"RULE", &liar}});
  nlp_fst::StdVectorFst* fst = nullptr;
  ASSERT_TRUE(LoadRuleFromFarData(bytes, "RULE", &fst).ok());
  std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
  EXPECT_THAT(StartLabels(*fst), ::testing::ElementsAre('a', 'b', 'c'));
  EXPECT_FALSE(fst->Properties(nlp_fst::kAcceptor, true));
  std::string output;
  EXPECT_TRUE(TransduceText("B", *fst, &output));
  EXPECT_EQ(output, "");
}

TEST(GrammarLoaderTest, NonterminalLabels) {
  EXPECT_EQ(NonterminalLabel("ROOT"), 256);
  EXPECT_EQ(NonterminalLabel("INS_BEG"), 257);
  EXPECT_EQ(NonterminalLabel("INS_MID"), 258);
  EXPECT_EQ(NonterminalLabel("INS_END"), 259);
  EXPECT_EQ(TaggerByteSymbols().Find("<sigma>"), 1);
  EXPECT_EQ(TaggerByteSymbols().Find("a"), 'a');
  EXPECT_EQ(TaggerByteSymbols().NumSymbols(), 256);
  EXPECT_DEATH(NonterminalLabel("INS_OTHER"), "Unable to find label INS_OTHER");
}

TEST(GrammarLoaderTest, EditedGrammarEntersTheInsertions) {
  auto* grammar = new nlp_fst::StdVectorFst(
      ByteGrammarBuilder().Text("set ").Arc('x', 257).Text("alarm").Arc(0, 259).Build(false));
  auto* ins_beg = new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text("the ").Build());
  auto* ins_mid = new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text("m").Build());
  auto* ins_end = new nlp_fst::StdVectorFst(
      ByteGrammarBuilder().Text(" now").Or().Build());
  std::unique_ptr<nlp_fst::StdFst> edited(BuildEditedGrammar(grammar, ins_beg, ins_mid, ins_end));
  struct Case {
    const char* text;
    bool accepted;
    const char* output;
  };
  // The call arc keeps its input ('x') and outputs nothing; no return label.
  const Case cases[] = {
      {"set xthe alarm", true, "set the alarm"},
      {"set xthe alarm now", true, "set the alarm now"},
      {"set xalarm", false, ""},
      {"set alarm", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string output;
    EXPECT_EQ(TransduceText(c.text, *edited, &output), c.accepted);
    EXPECT_EQ(output, c.output);
  }
}

}  // namespace
}  // namespace zumbrel
}  // namespace speech
