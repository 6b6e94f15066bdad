/*
 * Checks that a rule survives the trip through an archive, that damaged archives are refused, and
 * that labels and spliced grammars come out as the loader promises. Grammars are built in memory
 * with ByteGrammarBuilder, serialized to bytes or temporary files, and loaded back through
 * LoadRuleFromFarData or LoadRuleFromFarFile. Results are judged by the order of the start state's
 * arcs or by running text through the FST. The damaged inputs start as good archives and have a
 * few bytes overwritten, so a refusal can be traced to that one change. Loaded FSTs belong to the
 * caller, hence the unique_ptr after each successful load.
 */
#include "speech/grammar/zumbrel/grammar_loader.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/portable/fst/nlp_far.h"
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace {

using testing::ByteGrammarBuilder;

// Returns the input labels of the arcs leaving the start state in stored order, without sorting
// them, so the result shows whether the loader sorted the rule. The FST must have a start state,
// since the iterator is opened on it unconditionally.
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
  // Confirms that Build(false) really left the arcs out of order; if it had sorted them, the
  // sorted labels expected below would say nothing about the loader.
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
    // Both sources must give the same result: bytes go straight to the stream reader, while a file
    // is first checked for its type.
    for (bool from_file : {false, true}) {
      nlp_fst::StdVectorFst* fst = nullptr;
      Status status = from_file ? LoadRuleFromFarFile(path, c.rule, &fst)
                                : LoadRuleFromFarData(bytes, c.rule, &fst);
      ASSERT_TRUE(status.ok()) << status;
      std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
      EXPECT_THAT(StartLabels(*fst), ::testing::ElementsAreArray(c.labels));
      // Passing true makes OpenFst work the property out from the arcs when it is not already
      // known, so this does not rest on a stored flag.
      EXPECT_TRUE(fst->Properties(nlp_fst::kILabelSorted, true));
    }
  }
}

// A single FST file is an archive of one rule, found under any name.
TEST(GrammarLoaderTest, LoadsTheRuleOfAnFstFile) {
  const auto rule = ByteGrammarBuilder().Text("c").Or().Text("a").Build(false);
  const std::string path = testing::MakeTempDir() + "/rule.fst";
  ASSERT_TRUE(rule.Write(path));
  nlp_fst::StdVectorFst* fst = nullptr;
  // The name RULE is not written anywhere in the file. The file is neither an STTable nor an
  // STList, so the loader checks its counts and then opens it through FarReader::Open.
  const Status status = LoadRuleFromFarFile(path, "RULE", &fst);
  ASSERT_TRUE(status.ok()) << status;
  std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
  EXPECT_THAT(StartLabels(*fst), ::testing::ElementsAre('a', 'c'));
}

TEST(GrammarLoaderTest, FailuresLeaveTheOutputUntouched) {
  auto rule = ByteGrammarBuilder().Text("a").Build();
  const std::string bytes = testing::FarBytes({{"RULE", &rule}});
  const std::string missing = testing::MakeTempDir() + "/missing.far";
  // A marker address that is compared but never dereferenced. Starting from null instead would
  // hide a loader that writes null on failure.
  nlp_fst::StdVectorFst* const kUntouched = reinterpret_cast<nlp_fst::StdVectorFst*>(0x1);
  struct Case {
    const char* name;
    std::function<Status(nlp_fst::StdVectorFst**)> load;
    std::string message;
  };
  // An arc to a state past the last one.
  nlp_fst::StdVectorFst dangling = ByteGrammarBuilder().Text("ab").Build();
  // The builder's states for two letters end well before 7, so this destination does not exist.
  dangling.AddArc(0, nlp_fst::StdArc('c', 'c', 0, 7));
  const std::string dangling_bytes = testing::FarBytes({{"RULE", &dangling}});
  // A state whose stored arc count is far beyond the archive's size.
  std::string hostile_arcs = bytes;
  // The explicit length is needed because the literal contains NUL bytes: without it the string
  // would stop at the first byte and be empty, and find would then match at offset 0.
  const std::string first_state("\x00\x00\x80\x7f\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  const size_t at = hostile_arcs.find(first_state);
  // Without this check a failed search would go unnoticed: npos + 9 wraps around to 8, and an
  // unrelated byte would be changed.
  ASSERT_NE(at, std::string::npos);
  // The count is a little-endian 64-bit value starting at offset 4 of the record, so offset 9 is
  // its sixth byte and 0x10 there adds 0x10 << 40, which is 2^44.
  hostile_arcs[at + 9] = 0x10;  // 2^44 arcs
  // The same damage in files, which OpenFst's readers would take as they
  // stand: an STTable archive, an STList archive and a single FST file.
  const std::string dir = testing::MakeTempDir();
  // Writes the bytes under dir and returns the path. The temporary stream is destroyed at the end
  // of its statement, so the file is flushed and closed before a loader opens it.
  const auto write = [&dir](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  const std::string hostile_table = write("hostile_arcs.far", hostile_arcs);
  std::string many_entries = bytes;
  const int64_t entries = int64_t{1} << 40;
  // The entry count fills the last eight bytes of an STTable archive, so overwriting the tail
  // makes the index claim 2^40 entries. memcpy avoids writing through a pointer that may be
  // misaligned.
  std::memcpy(&many_entries[many_entries.size() - sizeof(entries)], &entries, sizeof(entries));
  const std::string hostile_index = write("hostile_index.far", many_entries);
  const std::string list = dir + "/list.far";
  {
    // The writer lives in its own block because the list is finished, with its closing empty key,
    // when the writer is destroyed. Reading the file back before that could see an incomplete
    // archive.
    std::unique_ptr<nlp_fst::FarWriter<nlp_fst::StdArc>> writer(
        nlp_fst::FarWriter<nlp_fst::StdArc>::Create(list, nlp_fst::FarType::STLIST));
    ASSERT_NE(writer, nullptr);
    writer->Add("RULE", rule);
  }
  std::ifstream list_in(list, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // stand for the end iterator.
  std::string list_bytes((std::istreambuf_iterator<char>(list_in)), {});
  // The state record has the same bytes in a list as in a table, so the same search and the same
  // offset damage its arc count.
  const size_t list_at = list_bytes.find(first_state);
  ASSERT_NE(list_at, std::string::npos);
  list_bytes[list_at + 9] = 0x10;
  const std::string hostile_list = write("hostile_list.far", list_bytes);
  // A list header alone, without the empty key that ends a list (OpenFst's
  // reader fails on it when it opens, and leaks itself then).
  const std::string open_list = write("open_list.far", list_bytes.substr(0, 8));
  // Written to a stream rather than a file so that the bytes can be altered before they reach the
  // disk.
  std::ostringstream single;
  ASSERT_TRUE(rule.Write(single, nlp_fst::FstWriteOptions()));
  std::string single_bytes = single.str();
  const size_t single_at = single_bytes.find(first_state);
  ASSERT_NE(single_at, std::string::npos);
  single_bytes[single_at + 9] = 0x10;
  const std::string hostile_fst = write("hostile.fst", single_bytes);
  // The message shows the stage that failed: "Unable to load" comes from opening and checking the
  // archive, "Unable to find rule" from a lookup in an archive that opened normally. File cases
  // also name their path, so a row cannot pass on another file's error.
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
      {"hostile arc count in an STTable file",
       [&](auto* fst) { return LoadRuleFromFarFile(hostile_table, "RULE", fst); },
       "Unable to load far file: " + hostile_table},
      {"hostile entry count in an STTable file",
       [&](auto* fst) { return LoadRuleFromFarFile(hostile_index, "RULE", fst); },
       "Unable to load far file: " + hostile_index},
      {"hostile arc count in an STList file",
       [&](auto* fst) { return LoadRuleFromFarFile(hostile_list, "RULE", fst); },
       "Unable to load far file: " + hostile_list},
      {"STList header alone",
       [&](auto* fst) { return LoadRuleFromFarFile(open_list, "RULE", fst); },
       "Unable to load far file: " + open_list},
      {"hostile arc count in an FST file",
       [&](auto* fst) { return LoadRuleFromFarFile(hostile_fst, "RULE", fst); },
       "Unable to load far file: " + hostile_fst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so a write by one loader cannot be mistaken for the next one's.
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
  // The mask also names the two opposite bits, which clears them; setting just the positive bits
  // could leave a property marked both true and false.
  liar.SetProperties(nlp_fst::kILabelSorted | nlp_fst::kAcceptor,
                     nlp_fst::kILabelSorted | nlp_fst::kNotILabelSorted | nlp_fst::kAcceptor |
                         nlp_fst::kNotAcceptor);
  const std::string bytes = testing::FarBytes({{"RULE", &liar}});
  nlp_fst::StdVectorFst* fst = nullptr;
  ASSERT_TRUE(LoadRuleFromFarData(bytes, "RULE", &fst).ok());
  std::unique_ptr<nlp_fst::StdVectorFst> owned(fst);
  // The order is right because the loader drops the stored claims before asking whether the arcs
  // are sorted. Had it believed them, it would have skipped the sort and returned c, b, a.
  EXPECT_THAT(StartLabels(*fst), ::testing::ElementsAre('a', 'b', 'c'));
  EXPECT_FALSE(fst->Properties(nlp_fst::kAcceptor, true));
  std::string output;
  // The "b" alternative reads a letter and writes nothing, so acceptance with an empty output
  // shows that its output side was kept. The capital letter is expected to match the lower-case
  // arc.
  EXPECT_TRUE(TransduceText("B", *fst, &output));
  EXPECT_EQ(output, "");
}

TEST(GrammarLoaderTest, NonterminalLabels) {
  // The nonterminal table starts as a copy of the byte table with keys 0 to 255, and names added
  // without a key take the next free one. The labels thus depend on the order in which the names
  // are added.
  EXPECT_EQ(NonterminalLabel("ROOT"), 256);
  EXPECT_EQ(NonterminalLabel("INS_BEG"), 257);
  EXPECT_EQ(NonterminalLabel("INS_MID"), 258);
  EXPECT_EQ(NonterminalLabel("INS_END"), 259);
  EXPECT_EQ(TaggerByteSymbols().Find("<sigma>"), 1);
  EXPECT_EQ(TaggerByteSymbols().Find("a"), 'a');
  // Three named symbols plus bytes 3 to 255 make 3 + 253 = 256; the nonterminals were added to the
  // copy and must not appear here.
  EXPECT_EQ(TaggerByteSymbols().NumSymbols(), 256);
  EXPECT_DEATH(NonterminalLabel("INS_OTHER"), "Unable to find label INS_OTHER");
}

TEST(GrammarLoaderTest, EditedGrammarEntersTheInsertions) {
  // The four parts are allocated with new and not freed here because the replacement FST takes
  // ownership of them. This one may stay unsorted, since BuildEditedGrammar sorts the action
  // grammar itself; it does not sort the insertions.
  auto* grammar = new nlp_fst::StdVectorFst(
      ByteGrammarBuilder().Text("set ").Arc('x', 257).Text("alarm").Arc(0, 259).Build(false));
  auto* ins_beg = new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text("the ").Build());
  auto* ins_mid = new nlp_fst::StdVectorFst(ByteGrammarBuilder().Text("m").Build());
  // The empty alternative after Or lets the closing insertion match nothing, which is why the text
  // is accepted both with and without " now".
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
  // In "set xthe alarm" the x is consumed by the call arc, "the " comes from INS_BEG and "alarm"
  // from the grammar, giving "set the alarm". "set xalarm" fails because INS_BEG has no empty
  // alternative, and "set alarm" because the x is missing.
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
