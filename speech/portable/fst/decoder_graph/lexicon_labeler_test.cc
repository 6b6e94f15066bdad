/*
 * Checks the labeler by comparing the texts of the labels it returns, looked up in its own tables,
 * with expected strings. Small shared word and phone tables feed a new labeler for each scenario,
 * and RunCalls replays a list of calls on it in order, since numbering depends on what came
 * before. Separate tests cover the log output, the choice of delimiter and the word map FST.
 */
#include "speech/portable/fst/decoder_graph/lexicon_labeler.h"

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

using ::testing::HasSubstr;

// Epsilon is added first and so takes key 0, which the labels treat as "no symbol"; the listed
// symbols follow from 1, so in Words "new" is 1 and "w" is 3.
nlp_fst::SymbolTable Table(const std::string& name, const std::vector<std::string>& symbols) {
  nlp_fst::SymbolTable table(name);
  table.AddSymbol("<epsilon>");
  for (const std::string& s : symbols) table.AddSymbol(s);
  return table;
}

// Built once and never deleted, which avoids destruction order problems at exit. Sharing it is
// fine because each labeler extends a copy, not this table.
const nlp_fst::SymbolTable& Words() {
  static const auto* const kWords =
      new nlp_fst::SymbolTable(Table("words", {"new", "york", "w", "v", "u"}));
  return *kWords;
}
const nlp_fst::SymbolTable& Phones() {
  static const auto* const kPhones =
      new nlp_fst::SymbolTable(Table("phones", {"a", "b", "c", "sil"}));
  return *kPhones;
}

// One GetLabels call: the word, its phones (space-separated), and what comes
// back: the status code, the word labels' and phone labels' texts.
struct Call {
  std::string word;
  std::string phones;
  // 0 stands for success; the two text fields below are compared only then.
  int32_t code;
  std::string word_texts;
  std::string phone_texts;
  // Left empty, the message is not compared.
  std::string message = "";
};

// Needs the labeler's own table: symbols such as "w___1" are added there and do not exist in the
// shared one.
std::string Texts(const nlp_fst::SymbolTable& table, const std::vector<int32_t>& labels) {
  std::vector<std::string> texts;
  for (int32_t l : labels) texts.push_back(table.Find(l));
  return absl::StrJoin(texts, " ");
}

// The order of the calls is part of the test, because the pronunciation and disambiguation
// counters live in the labeler. Failures are reported without stopping, so the later calls still
// run and keep the counters in step.
void RunCalls(LexiconLabeler* labeler, const std::vector<Call>& calls) {
  for (const Call& call : calls) {
    SCOPED_TRACE(call.word + " / " + call.phones);
    std::vector<int32_t> word_labels, phone_labels;
    const std::vector<std::string> phones =
        absl::StrSplit(call.phones, ' ', absl::SkipEmpty());
    const Status status = labeler->GetLabels(call.word, phones, &word_labels, &phone_labels);
    EXPECT_EQ(status.code(), call.code);
    if (!call.message.empty()) EXPECT_EQ(status.Message(), call.message);
    // After a failure the output vectors may be partly filled, so their content is not compared.
    if (!status.ok()) continue;
    EXPECT_EQ(Texts(labeler->word_symbols(), word_labels), call.word_texts);
    EXPECT_EQ(Texts(labeler->phone_symbols(), phone_labels), call.phone_texts);
  }
}

TEST(LexiconLabelerTest, Scenarios) {
  LexiconTransducerOptions plain;
  // Turned off so that the expected phone texts hold the phones alone.
  plain.use_disambiguation = false;
  LexiconTransducerOptions unique = plain;
  unique.unique_pronunciations = true;
  LexiconTransducerOptions numbered;  // disambiguation on by default
  LexiconTransducerOptions word_sync;
  word_sync.word_sync_disambiguation = true;
  // Together with word sync this shows that the disambiguation name is built from the
  // pronunciation-specific label: the second "w" ends in ___w___1, not ___w.
  word_sync.unique_pronunciations = true;
  LexiconTransducerOptions no_composed = plain;
  // An empty delimiter turns composed words off, so "new|york" is looked up only as a whole and is
  // missing.
  no_composed.composed_word_delimiter = "";

  struct Scenario {
    std::string name;
    LexiconTransducerOptions options;
    std::vector<Call> calls;
  };
  // The first "new|york" comes back as its two parts and still counts as pronunciation 0, so the
  // second is "new|york___1". In the numbered scenario the count follows the phone sequence and
  // not the word: "c" gets ___1 for "new" and ___2 for "new|york", while "a" starts again at ___1.
  const std::vector<Scenario> scenarios = {
      {"composed_words_unique", unique,
       {{"new|york", "a b", 0, "new york", "a b"},
        {"new|york", "c", 0, "new|york___1", "c"},
        {"new|york", "a", 0, "new|york___2", "a"},
        {"w", "a", 0, "w", "a"},
        {"w", "b", 0, "w___1", "b"}}},
      {"composed_empty_piece_dropped", plain,
       {{"new||york|", "a", 0, "new york", "a"},
        // Now in the table: a plain word.
        {"new||york|", "b", 0, "new||york|", "b"}}},
      {"missing_word_and_phone", plain,
       {{"zzz", "a", MISSING_WORD, "", "", "No symbol for word token: 'zzz'"},
        {"new|boston", "a", MISSING_WORD, "", "", "No symbol for word token: 'new|boston'"},
        {"w", "a zz", MISSING_PHONE, "", "", "Phone not found: 'zz'"},
        // A disambiguation name is no phone name.
        {"w", "___1", MISSING_PHONE, "", "", "Phone not found: '___1'"}}},
      {"composed_words_disabled", no_composed,
       {{"new|york", "a", MISSING_WORD, "", "", "No symbol for word token: 'new|york'"},
        {"new", "a", 0, "new", "a"}}},
      {"numbered_disambiguation", numbered,
       {{"w", "a b", 0, "w", "a b ___1"},
        {"v", "a b", 0, "v", "a b ___2"},
        {"u", "a b", 0, "u", "a b ___3"},
        {"new", "c", 0, "new", "c ___1"},
        {"new", "a", 0, "new", "a ___1"},
        {"new|york", "c", 0, "new york", "c ___2"}}},
      {"word_sync_disambiguation", word_sync,
       {{"w", "a", 0, "w", "a ___w"},
        {"w", "b", 0, "w___1", "b ___w___1"},
        {"v", "a", 0, "v", "a ___v"},
        {"new|york", "a", 0, "new york", "a ___new|york"},
        {"new|york", "b", 0, "new|york___1", "b ___new|york___1"}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new labeler per scenario, so counters start at zero and no added symbol leaks into the
    // next one.
    LexiconLabeler labeler(s.options, Words(), Phones());
    RunCalls(&labeler, s.calls);
    if (!s.options.use_disambiguation) {
      // With disambiguation off, nothing may be added to the phone table.
      EXPECT_EQ(labeler.phone_symbols().NumSymbols(), Phones().NumSymbols());
    }
  }
}

// The part "new" is found and "boston" is not, so the call fails halfway through the split. The
// log names the missing part, while the returned status carries the whole word.
TEST(LexiconLabelerTest, MissingPartLogsError) {
  TestLogCapture log;
  LexiconLabeler labeler(LexiconTransducerOptions(), Words(), Phones());
  std::vector<int32_t> word_labels, phone_labels;
  EXPECT_EQ(labeler.GetLabels("new|boston", {"a"}, &word_labels, &phone_labels).code(),
            MISSING_WORD);
  EXPECT_THAT(log.Text(), HasSubstr("No symbol for word: boston"));
  // The composed word gets its symbol only after its last part is found, so it must still be
  // unknown here.
  EXPECT_EQ(labeler.word_symbols().Find("new|boston"), nlp_fst::kNoSymbol);
}

TEST(LexiconLabelerTest, DelimiterWarnings) {
  struct Case {
    std::string delimiter;
    std::vector<std::string> extra_words;
    std::string warning;  // empty: none, composed words stay on
  };
  // A word holding some other character, as "a|b" does with delimiter "+", does no harm. In the
  // third case two words hold the delimiter, but the check stops at the first, so a single warning
  // names "a|b".
  const std::vector<Case> cases = {
      {"|", {}, ""},
      {"+", {"a|b"}, ""},
      {"|", {"x", "a|b", "c|d"},
       "Symbol '|' already in use: 'a|b'. Disabling ComposedWordDelimiter"},
      {"||", {}, "Symbol '||' for ComposedWordDelimiter must be a single character, "
                 "disabling ComposedWordDelimiter"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("delimiter '" + c.delimiter + "'");
    // A copy, so the extra words do not reach the table shared by the other tests.
    nlp_fst::SymbolTable words = Words();
    for (const std::string& w : c.extra_words) words.AddSymbol(w);
    LexiconTransducerOptions options;
    options.use_disambiguation = false;
    options.composed_word_delimiter = c.delimiter;
    // Must exist before the labeler, whose constructor logs the warnings.
    TestLogCapture log;
    LexiconLabeler labeler(options, words, Phones());
    // An empty delimiter disables composed words without a warning, so the missing warning alone
    // does not prove that they are on.
    const bool enabled = c.delimiter.size() == 1 && c.warning.empty();
    if (c.warning.empty()) {
      EXPECT_TRUE(log.entries().empty()) << log.Text();
    } else {
      // Fatal on a mismatch, because the next check reads the first entry.
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_WARN);
      EXPECT_THAT(log.Text(), HasSubstr(c.warning));
    }
    // Without a delimiter "|" is used instead, so that the word still looks composed and must be
    // reported missing.
    const std::string composed = "new" + (c.delimiter.empty() ? "|" : c.delimiter) + "york";
    RunCalls(&labeler, {enabled ? Call{composed, "a", 0, "new york", "a"}
                                : Call{composed, "a", MISSING_WORD, "", ""}});
    if (!c.extra_words.empty() && !enabled) {
      // A word holding the delimiter is a plain word.
      RunCalls(&labeler, {{"a|b", "a", 0, "a|b", "a"}});
    }
  }
}

// Five pronunciations give four arcs: the first "new|york" comes back as parts and is not
// recorded, while its second one maps "new|york___1" to "new|york".
TEST(LexiconLabelerTest, WordMap) {
  LexiconTransducerOptions options;
  options.unique_pronunciations = true;
  LexiconLabeler labeler(options, Words(), Phones());
  RunCalls(&labeler, {{"v", "a", 0, "v", "a ___1"},
                      {"w", "b", 0, "w", "b ___1"},
                      {"v", "c", 0, "v___1", "c ___1"},
                      {"new|york", "a b", 0, "new york", "a b ___1"},
                      {"new|york", "a", 0, "new|york___1", "a ___2"}});
  nlp_fst::StdVectorFst map;
  // Two states beforehand show that BuildWordMap clears its target; one state must be left.
  map.AddState();
  map.AddState();  // replaced
  labeler.BuildWordMap(&map);
  ASSERT_EQ(map.NumStates(), 1);
  EXPECT_EQ(map.Start(), 0);
  EXPECT_EQ(map.Final(0), nlp_fst::StdArc::Weight::One());
  const nlp_fst::SymbolTable& words = labeler.word_symbols();
  std::vector<std::string> pairs;
  int32_t last_olabel = 0;
  for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(map, 0); !it.Done(); it.Next()) {
    const auto& arc = it.Value();
    // Sorting puts equal output labels side by side in no promised order, hence this check on the
    // order and the unordered comparison of the pairs below.
    EXPECT_GE(arc.olabel, last_olabel);
    last_olabel = arc.olabel;
    EXPECT_EQ(arc.nextstate, 0);
    EXPECT_EQ(arc.weight, nlp_fst::StdArc::Weight::One());
    pairs.push_back(words.Find(arc.ilabel) + ":" + words.Find(arc.olabel));
  }
  EXPECT_THAT(pairs, ::testing::UnorderedElementsAre("w:w", "v:v", "v___1:v",
                                                    "new|york___1:new|york"));

  // Sparse, large word keys.
  nlp_fst::SymbolTable sparse = Words();
  // The key still fits in int32, as does the next one, 2000000001, given to "far___1". Storage
  // indexed by label would need two billion entries here.
  sparse.AddSymbol("far", 2000000000);
  LexiconLabeler far(options, sparse, Phones());
  RunCalls(&far, {{"far", "a", 0, "far", "a ___1"}, {"far", "b", 0, "far___1", "b ___1"}});
  far.BuildWordMap(&map);
  ASSERT_EQ(map.NumArcs(0), 2u);

  // Without unique pronunciations nothing is recorded.
  LexiconLabeler plain(LexiconTransducerOptions(), Words(), Phones());
  RunCalls(&plain, {{"v", "a", 0, "v", "a ___1"}, {"v", "b", 0, "v", "b ___1"}});
  plain.BuildWordMap(&map);
  // The state is added before any arc is considered, so it is there even with nothing recorded.
  EXPECT_EQ(map.NumStates(), 1);
  EXPECT_EQ(map.NumArcs(0), 0u);
}

}  // namespace
}  // namespace speech
