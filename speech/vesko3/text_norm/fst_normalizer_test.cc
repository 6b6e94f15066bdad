/*
 * Tests the rule cascade end to end: rules are built in memory, written to a rule file in a
 * temporary directory, read back by Init and run on timed and text-only input. Small cases state
 * their texts and frames outright. Larger ones compare Normalize with ReferenceNormalize, a
 * straightforward second path through composition, shortest path and word timing. That second path
 * still calls BuildTextFst, BuildTimedWordFst and FstToString, so the comparison says nothing
 * about those three; the stated results do. The remaining tests cover labels outside the byte
 * range, Init errors, and building and prefetching through ResourceManager.
 */
#include "speech/vesko3/text_norm/fst_normalizer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/interrupted_callback.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using text_norm_testing::ByteRule;
using text_norm_testing::Timed;
using text_norm_testing::TimedWord;
using text_norm_testing::WordsOf;
using text_norm_testing::WriteRuleFile;


// Normalize as a plain cascade of OpenFst calls: each rule composed into a
// connected vector FST and cut to its shortest path, and the words timed by
// composing the timed input bytes with the cost-free path.
uint32_t ReferenceFrame(float value) {
  // A word made only of inserted bytes keeps the time One, whose parts are infinite, and so gets
  // frame 0.
  if (!std::isfinite(value)) return 0;
  // Rounds halves up: 3.33 gives trunc(3.83) = 3, 2.67 gives trunc(3.17) = 3, and 1.5 gives 2.
  const float rounded = std::trunc(value + 0.5f);
  if (!(rounded >= 0)) return 0;
  // The uint32_t maximum becomes 2^32 as a float. Values from there up do not fit the type, and
  // casting them would be undefined, so they saturate.
  if (rounded >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(rounded);
}

// Replaces the rules' costs by the neutral weight, so that composing with the timed bytes leaves
// just the byte spans. Zero has to stay Zero: ArcMap passes final weights through here too, and a
// non-final state, whose final weight is Zero, would otherwise become final.
struct ReferenceDropCost {
  nlp_fst::TimedTextArc operator()(const nlp_fst::StdArc& arc) const {
    return nlp_fst::TimedTextArc(arc.ilabel, arc.olabel,
                                 arc.weight == nlp_fst::StdArc::Weight::Zero()
                                     ? nlp_fst::TimedTextWeight::Zero()
                                     : nlp_fst::TimedTextWeight::One(),
                                 arc.nextstate);
  }
  // Final weights come in as arcs with label 0 and keep it, so no extra final state is needed and
  // the chain keeps its length.
  nlp_fst::MapFinalAction FinalAction() const { return nlp_fst::MAP_NO_SUPERFINAL; }
  nlp_fst::MapSymbolsAction InputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  nlp_fst::MapSymbolsAction OutputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  // The weights change, so only properties that do not depend on weights may be carried over.
  uint64_t Properties(uint64_t props) const {
    return props & nlp_fst::kWeightInvariantProperties;
  }
};

// Rewrites text in place, as Normalize does, so callers must copy the input before running either
// of the two.
void ReferenceNormalize(const std::vector<nlp_fst::StdVectorFst>& rules, NormalizedText* text) {
  using nlp_fst::StdArc;
  nlp_fst::StdVectorFst working;
  FstNormalizer::BuildTextFst(*text, &working);
  for (const auto& rule : rules) {
    nlp_fst::StdVectorFst composed;
    // Compose trims states that lie on no full path, so input a rule rejects leaves no states at
    // all. Composing that empty FST with the later rules stays empty.
    nlp_fst::Compose(working, rule, &composed);
    // Writes the best path back into working as the next rule's input; composed is a separate FST,
    // so source and target never overlap. The delta equals the engine library's 2^-10.
    nlp_fst::ShortestPath(composed, &working, 1, false, false, StdArc::Weight::Zero(),
                          nlp_fst::kNoStateId, 1.0f / 1024);
  }
  if (text->decoded_words_size() > 0) {
    FstNormalizer::Words output;
    // Rejected input has no arcs to read words from, so one word is made by hand, from the first
    // word's start to the last word's end. Its text is left unset and reads as empty.
    if (working.NumStates() == 0) {
      output.Add()->set_start_frame(text->decoded_words(0).start_frame());
      output.Mutable(0)->set_end_frame(
          text->decoded_words(text->decoded_words_size() - 1).end_frame());
    } else {
      nlp_fst::TimedTextFst timed_words;
      FstNormalizer::BuildTimedWordFst(text->decoded_words(), &timed_words);
      nlp_fst::TimedTextFst timed_path;
      nlp_fst::ArcMap(working, &timed_path, ReferenceDropCost());
      nlp_fst::TimedTextFst composed;
      // With the timed bytes on the left, an arc that consumes a byte takes that byte's span, and
      // an arc that only inserts output keeps One.
      nlp_fst::Compose(timed_words, timed_path, &composed);
      // Numbers the states in path order, which lets the loop below walk the chain by state index.
      nlp_fst::TopSort(&composed);
      // A chain of n arcs has states 0 to n, so its last arc leaves state n - 1. The signed type
      // matters for an empty text: one state gives -1 and the loop does not run.
      const int last = composed.NumStates() - 2;
      auto time = nlp_fst::StartEndTimeWeight::One();
      std::string running;
      for (int i = 0; i <= last; ++i) {
        nlp_fst::ArcIterator<nlp_fst::TimedTextFst> aiter(composed, i);
        if (aiter.Done()) continue;
        const auto& arc = aiter.Value();
        // Times widens the span to the union of both. Starts are stored negated, so the larger
        // value wins in both parts: starts 2 and 5 are held as -2 and -5, and -2 keeps the earlier
        // one.
        time = fst::Times(time, arc.weight.Value1());
        // Epsilon, the space and labels beyond a byte add no character, but the arc's span has
        // already been counted.
        if (arc.olabel != 0 && arc.olabel != ' ' && arc.olabel < 256) {
          running.push_back(static_cast<char>(arc.olabel));
        }
        // One test covers both endings, so a path whose last arc is a space ends one word there
        // and adds no empty word after it.
        if (arc.olabel == ' ' || i == last) {
          speech::DecodedWord* word = output.Add();
          word->set_text(running);
          word->set_start_frame(ReferenceFrame(-time.Value1().Value()));
          word->set_end_frame(ReferenceFrame(time.Value2().Value()));
          running.clear();
          time = nlp_fst::StartEndTimeWeight::One();
        }
      }
    }
    text->mutable_decoded_words()->Swap(&output);
  }
  std::string out;
  // The text is read from the path and not joined from the words, so a trailing space survives in
  // the text though no word shows it.
  FstNormalizer::FstToString(working, &out);
  text->set_text(out);
}

// Identity at cost 1 a byte; each (word, replacement, cost) rewrites the word
// wherever it starts. Equal costs make ties between the paths.
nlp_fst::StdVectorFst WeightedRule(
    const std::vector<std::tuple<std::string, std::string, float>>& rewrites) {
  using nlp_fst::StdArc;
  // A single state that is both start and final carries the byte loop; each rewrite leaves it and
  // returns to it, so rewrites and copied bytes can follow one another in any order.
  nlp_fst::StdVectorFst rule;
  const StdArc::StateId loop = rule.AddState();
  rule.SetStart(loop);
  rule.SetFinal(loop, StdArc::Weight::One());
  // Starts at 1 because label 0 is epsilon: a loop on it would consume nothing.
  for (int b = 1; b <= 254; ++b) rule.AddArc(loop, StdArc(b, b, 1.0f, loop));
  for (const auto& [word, out, cost] : rewrites) {
    // The shorter side is padded with epsilons. ("ab", "X", 2) becomes a:X at cost 2 and then
    // b:epsilon at cost 0, which ties with copying "ab" at 1 + 1. A pair of two empty strings
    // would add no arc.
    const size_t steps = std::max(word.size(), out.size());
    StdArc::StateId from = loop;
    for (size_t j = 0; j < steps; ++j) {
      const int ilabel = j < word.size() ? static_cast<unsigned char>(word[j]) : 0;
      const int olabel = j < out.size() ? static_cast<unsigned char>(out[j]) : 0;
      const StdArc::StateId to = j + 1 == steps ? loop : rule.AddState();
      // The whole cost sits on the first arc, so a rewrite costs the given amount whatever its
      // length.
      rule.AddArc(from, StdArc(ilabel, olabel, j == 0 ? cost : 0.0f, to));
      from = to;
    }
  }
  // Composition looks up the rule's arcs by input label, and Init refuses a rule that is not
  // stored as input-label sorted.
  nlp_fst::ArcSort(&rule, nlp_fst::ILabelCompare<StdArc>());
  return rule;
}

// Gives each test its own directory, which is also the search path for rule files. Normalizers are
// locals of the test body, so they are destroyed before TearDown removes the files they map.
class FstNormalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("fst_normalizer");
    dirs_ = {dir_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A normalizer of the rules, read back from a rule file.
  std::unique_ptr<FstNormalizer> Make(const std::vector<nlp_fst::StdVectorFst>& rules) {
    // Each call writes the same rules.fsts, and a normalizer keeps its rule file mapped. The tests
    // that loop therefore let one normalizer go out of scope before they make the next.
    std::vector<std::pair<std::string, nlp_fst::StdVectorFst>> named;
    for (size_t i = 0; i < rules.size(); ++i) named.emplace_back("r" + std::to_string(i), rules[i]);
    // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(WriteRuleFile(dir_ + "/rules.fsts", named));
    auto normalizer = std::make_unique<FstNormalizer>();
    const Res status = normalizer->Init(ParamsFor("rules.fsts"), dirs_);
    EXPECT_TRUE(status.ok()) << status;
    return normalizer;
  }
  static Params ParamsFor(const std::string& file) {
    Params params;
    params.MutableExtension(FstNormalizerParams::id)->set_filename(file);
    return params;
  }
  Res BuildResource(const std::string& text, ResourceManager* manager) {
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
    // Set after parsing so that the definitions can leave the name out; the tests look the
    // resource up as "norm".
    def.set_name("norm");
    return ResourceManager::BuildResource(def, dirs_, manager);
  }

  std::string dir_;
  Dirs dirs_;
};

TEST_F(FstNormalizerTest, WithoutRulesTimedWordsComeBackWithTheirFrames) {
  // With no rules the input acceptor itself is the best path. The five bytes of "hello" get 1.6
  // frames each from 3 on, and their union rounds back to 3 to 11.
  auto normalizer = Make({});
  EXPECT_EQ(normalizer->num_rules(), 0);
  NormalizedText text = Timed({{"hello", 3, 11}, {"a", 11, 12}, {"world", 12, 20}});
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "hello a world");
  EXPECT_THAT(WordsOf(text), ElementsAre(TimedWord{"hello", 3, 11}, TimedWord{"a", 11, 12},
                                         TimedWord{"world", 12, 20}));
}

TEST_F(FstNormalizerTest, TextOnlyInputRewritesOnlyTheText) {
  // The first rule turns "a" into "A", the second deletes "b"; the double space must stay. Without
  // decoded words the timing step is skipped, and no words are made up.
  auto normalizer = Make({ByteRule({{'a', "A"}}), ByteRule({{'b', ""}})});
  NormalizedText text;
  text.set_text("a banana  bob");
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "A AnAnA  o");
  EXPECT_EQ(text.decoded_words_size(), 0);
}

// The rules apply in file order; the timed form's text is ignored on input.
TEST_F(FstNormalizerTest, RulesApplyInOrder) {
  // "ab" becomes "bb" and then "cc". The reverse order would give "ac" and then "bc".
  auto normalizer = Make({ByteRule({{'a', "b"}}), ByteRule({{'b', "c"}})});
  NormalizedText text = Timed({{"ab", 0, 4}}, "ignored");
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "cc");
  EXPECT_THAT(WordsOf(text), ElementsAre(TimedWord{"cc", 0, 4}));
}

TEST_F(FstNormalizerTest, RejectedInputGivesOneEmptyWordSpanningTheInput) {
  // The second rule rejects 'x'; the third never sees a path.
  auto normalizer = Make({ByteRule(), ByteRule({}, "", "x"), ByteRule()});
  // The expected word runs from the first word's start, 2, to the last word's end, 9, though the
  // rule rejects only the second word.
  NormalizedText timed = Timed({{"ab", 2, 5}, {"x", 5, 9}});
  ASSERT_TRUE(normalizer->Normalize(&timed).ok());
  EXPECT_EQ(timed.text(), "");
  EXPECT_THAT(WordsOf(timed), ElementsAre(TimedWord{"", 2, 9}));

  // Text-only input has no frames to span, so rejection leaves it without words.
  NormalizedText plain;
  plain.set_text("x");
  ASSERT_TRUE(normalizer->Normalize(&plain).ok());
  EXPECT_EQ(plain.text(), "");
  EXPECT_EQ(plain.decoded_words_size(), 0);
}

// A rule that deletes the space merges two words: the union of their spans.
// Inserted spaces cut words at the per-byte shares, rounded to frames.
TEST_F(FstNormalizerTest, WordSpansFollowTheConsumedBytes) {
  struct Case {
    const char* name;
    nlp_fst::StdVectorFst rule;
    std::vector<TimedWord> input;
    std::string text;
    std::vector<TimedWord> words;
  };
  // In "empty words" a spans 0 to 1, b 1 to 2, c 4 to 6 and d 6 to 8. The space made from a ends
  // an empty word at 0 to 1, and the input space ends "b". The first space from c ends an empty
  // word at 4 to 6; the second is inserted, carries no time and gives 0 to 0. In "backwards" the
  // union of 1.5 to 1.5 and 4 to 4 rounds to 2 to 4.
  const std::vector<Case> cases = {
      {"merge", ByteRule({{' ', ""}}), {{"ab", 2, 3}, {"cd", 5, 9}}, "abcd", {{"abcd", 2, 9}}},
      // Shares of 5/3 frames: b ends at 3.33 (frame 3), c starts there.
      {"split", ByteRule({{'b', "b "}}), {{"abc", 0, 5}}, "ab c", {{"ab", 0, 3}, {"c", 3, 5}}},
      // Shares of 4/3 frames: 1.33 rounds to 1, 2.67 to 3.
      {"rounding", ByteRule({{'a', "a "}, {'b', "b "}}), {{"abc", 0, 4}, {"d", 6, 7}},
       "a b c d", {{"a", 0, 1}, {"b", 1, 3}, {"c", 3, 4}, {"d", 6, 7}}},
      // Inserted characters carry no time.
      {"insert", ByteRule({}, "X "), {{"ab", 2, 6}}, "X ab", {{"X", 0, 0}, {"ab", 2, 6}}},
      {"insert inside", ByteRule({{'a', "aYY"}}), {{"ab", 2, 6}}, "aYYb", {{"aYYb", 2, 6}}},
      // A trailing output space ends the last word; no further word follows.
      {"trailing space", ByteRule({{'b', "b "}}), {{"ab", 0, 4}}, "ab ", {{"ab", 0, 4}}},
      // Two output spaces in a row and a leading one give empty words.
      {"empty words", ByteRule({{'a', " "}, {'c', "  "}}), {{"ab", 0, 2}, {"cd", 4, 8}},
       " b   d", {{"", 0, 1}, {"b", 1, 2}, {"", 4, 6}, {"", 0, 0}, {"d", 6, 8}}},
      // Frames run backwards: the first byte is clamped to the end (4 to 4),
      // the second starts at 4 - 2.5 and is raised to its start (1.5 to 1.5).
      {"backwards", ByteRule(), {{"ab", 9, 4}}, "ab", {{"ab", 2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalizer = Make({c.rule});
    NormalizedText text = Timed(c.input);
    ASSERT_TRUE(normalizer->Normalize(&text).ok());
    EXPECT_EQ(text.text(), c.text);
    EXPECT_THAT(WordsOf(text), ElementsAreArray(c.words));
  }
}

// Normalize gives what the plain cascade of OpenFst calls gives: texts, word
// texts and frames, through ties between equal-cost paths, rewrites that
// empty the text, rejected input and input with a zero byte.
TEST_F(FstNormalizerTest, SameResultsAsTheComposeAndShortestPathCascade) {
  // In the first set, copying "ab", X and Y all cost 2. In the second, deleting "b" at 0.5 beats
  // copying it at 1, while deleting "a" or a space ties with copying. The fifth set rejects any
  // input with an "x".
  const std::vector<std::vector<nlp_fst::StdVectorFst>> rule_sets = {
      {WeightedRule({{"ab", "X", 2}, {"ab", "Y", 2}, {"b c", "Z", 3}})},
      {WeightedRule({{"a", "", 1}, {"b", "", 0.5}, {" ", "", 1}}), ByteRule({{'c', "c "}})},
      {ByteRule({{' ', ""}}), WeightedRule({{"abc", "1 2", 1.5}, {"bc", "", 2}})},
      {ByteRule({}, "X "), ByteRule({{'a', " "}, {'c', "  "}}), ByteRule({{'b', ""}})},
      {ByteRule(), ByteRule({}, "", "x"), ByteRule()},
      {WeightedRule({{"a", "aa", 1}, {"aa", "b", 2}}), WeightedRule({{"b", "", 1}})},
  };
  // Among these are empty words, an input with no bytes at all and frames that run backwards. The
  // string with a zero byte is built with an explicit length so that the literal is not cut short;
  // AlignAlongPath refuses it, which sends AlignWordTimes down its composing branch.
  const std::vector<std::vector<TimedWord>> inputs = {
      {{"ab", 0, 4}, {"c", 4, 9}},
      {{"abc", 3, 12}, {"ab", 12, 13}, {"x", 13, 20}},
      {{"a", 0, 1}, {"", 1, 1}, {"bb", 1, 7}},
      {{"", 2, 2}},
      {{"cab", 9, 4}, {"ba", 5, 5}},
      {{std::string("a\0b", 3), 0, 6}, {"c", 6, 9}},
      {{"aab", 0, 3}, {"b", 3, 4}, {"abcab", 4, 30}},
  };
  for (size_t r = 0; r < rule_sets.size(); ++r) {
    auto normalizer = Make(rule_sets[r]);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "rules " << r << ", input " << i);
      NormalizedText timed = Timed(inputs[i]);
      // Copied before Normalize runs, because that call overwrites its argument.
      NormalizedText expected = timed;
      ASSERT_TRUE(normalizer->Normalize(&timed).ok());
      ReferenceNormalize(rule_sets[r], &expected);
      EXPECT_EQ(timed.text(), expected.text());
      EXPECT_THAT(WordsOf(timed), ElementsAreArray(WordsOf(expected)));

      // The same words joined into one string, without frames, take the path that never times
      // words.
      NormalizedText plain;
      JoinWordsWithSpace(Timed(inputs[i]).decoded_words(), plain.mutable_text());
      NormalizedText plain_expected = plain;
      ASSERT_TRUE(normalizer->Normalize(&plain).ok());
      ReferenceNormalize(rule_sets[r], &plain_expected);
      EXPECT_EQ(plain.text(), plain_expected.text());
    }
  }
}

// The benchmark's rewrite cascades (1, 5 and 20 rules, each with a choice
// at every word start) on its hypotheses of 5 and 40 words, timed and as
// text only: the same results as the plain cascade.
TEST_F(FstNormalizerTest, BenchmarkCascadesGiveThePlainCascadesResults) {
  using text_norm_testing::RewriteHypothesis;
  using text_norm_testing::RewriteRule;
  for (const int num_rules : {1, 5, 20}) {
    std::vector<nlp_fst::StdVectorFst> rules;
    for (int k = 0; k < num_rules; ++k) rules.push_back(RewriteRule(k));
    auto normalizer = Make(rules);
    // Normalize keeps its composition workspace per thread, from call to call. Going from 40 words
    // back to 5 for the next rule count also checks that nothing of the longer input is left in
    // it.
    for (const int num_words : {5, 40}) {
      SCOPED_TRACE(testing::Message() << num_rules << " rules, " << num_words << " words");
      NormalizedText timed = RewriteHypothesis(num_words);
      NormalizedText expected = timed;
      ASSERT_TRUE(normalizer->Normalize(&timed).ok());
      ReferenceNormalize(rules, &expected);
      EXPECT_EQ(timed.text(), expected.text());
      EXPECT_THAT(WordsOf(timed), ElementsAreArray(WordsOf(expected)));
      // The literal pins the result itself, which the comparison alone would not do if both
      // cascades changed together. The 5-word output is also the start of the 40-word one.
      if (num_rules == 20) {
        EXPECT_EQ(timed.text(),
                  num_words == 5 ? "0 7 30 on h"
                                 : "0 7 30 on h 4th + meeting w/o C - call 4 11 thous& on 1st "
                                   "Feb :00 meeting am l # call 8 40 dr. on Mon - pls meeting in "
                                   "/ E call 12 /cent min on");
      }

      NormalizedText plain;
      JoinWordsWithSpace(RewriteHypothesis(num_words).decoded_words(), plain.mutable_text());
      NormalizedText plain_expected = plain;
      ASSERT_TRUE(normalizer->Normalize(&plain).ok());
      ReferenceNormalize(rules, &plain_expected);
      EXPECT_EQ(plain.text(), plain_expected.text());
      // BuildTextFst spells timed words joined by spaces, so both forms enter the cascade as the
      // same bytes.
      EXPECT_EQ(plain.text(), timed.text());
    }
  }
}

TEST_F(FstNormalizerTest, LabelsOfTwoHundredFiftySixOrMoreAreSkippedWithAWarning) {
  // A best path as the rules would leave it: "a", label 300, "b", label 256.
  nlp_fst::StdVectorFst path;
  for (int s = 0; s < 5; ++s) path.AddState();
  path.SetStart(0);
  const int olabels[] = {'a', 300, 'b', 256};
  // Apart from the final epsilon, the input labels spell "axb". AlignWordTimes can then match this
  // path to the timed input below byte by byte.
  const int ilabels[] = {'a', 'x', 'b', 0};
  for (int s = 0; s < 4; ++s) {
    path.AddArc(s, nlp_fst::StdArc(ilabels[s], olabels[s], 0, s + 1));
  }
  path.SetFinal(4, 0);
  speech::TestLogCapture log;
  std::string out;
  FstNormalizer::FstToString(path, &out);
  EXPECT_EQ(out, "ab");
  int warnings = 0;
  for (const auto& entry : log.entries()) {
    if (entry.priority == ANDROID_LOG_WARN &&
        entry.text.find("arc.olabel out of range (") != std::string::npos) {
      ++warnings;
    }
  }
  // One warning for each label out of range. The log is counted before AlignWordTimes runs, so the
  // number belongs to FstToString alone.
  EXPECT_EQ(warnings, 2);
  EXPECT_THAT(log.Text(), HasSubstr("arc.olabel out of range (300)"));
  EXPECT_THAT(log.Text(), HasSubstr("arc.olabel out of range (256)"));

  // Each byte gets one frame. The arc with label 300 adds no character, yet it still consumes "x"
  // and its span; the word ends at the last arc, although that arc consumes nothing.
  NormalizedText input = Timed({{"axb", 0, 3}});
  FstNormalizer::Words words;
  FstNormalizer::AlignWordTimes(path, input.decoded_words(), &words);
  ASSERT_EQ(words.size(), 1);
  EXPECT_EQ(words.Get(0).text(), "ab");
  EXPECT_EQ(words.Get(0).end_frame(), 3u);

  // No states: the empty text.
  nlp_fst::StdVectorFst empty;
  // out still holds "ab" here, so this also shows that FstToString clears its target before it
  // returns early.
  FstNormalizer::FstToString(empty, &out);
  EXPECT_EQ(out, "");
}

TEST_F(FstNormalizerTest, InitFailures) {
  // The flags store the first rule sorted and the second unsorted. The error must name the second,
  // which shows that Init checks beyond the first rule.
  ASSERT_TRUE(WriteRuleFile(dir_ + "/unsorted.fsts",
                            {{"first", ByteRule()}, {"second_rule", ByteRule()}},
                            {true, false}));
  fst_testing::WriteFile(dir_ + "/garbage.fsts", std::string(64, 'x'));
  Params no_filename;
  // Calling MutableExtension is enough to make the extension present. Init then passes its first
  // check and fails on the filename instead.
  no_filename.MutableExtension(FstNormalizerParams::id);
  struct Case {
    Params params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Params(), INITIALIZATION_ERROR, "Must supply FstNormalizerParams"},
      {no_filename, INITIALIZATION_ERROR, "FstNormalizerParams requires filename"},
      {ParamsFor("unsorted.fsts"), INITIALIZATION_ERROR, "'second_rule'"},
      {ParamsFor("missing.fsts"), speech::FILE_NOT_FOUND, "missing.fsts"},
      {ParamsFor("garbage.fsts"), FILE_READ_ERROR, "garbage.fsts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FstNormalizer normalizer;
    const Res status = normalizer.Init(c.params, dirs_);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(status.Message(), HasSubstr(c.message));
  }
  // The reader's failure leaves no rules behind.
  FstNormalizer normalizer;
  // Loads a good file first, so that there are rules to lose. garbage.fsts exists, so the second
  // Init gets past the path lookup and clears the old rules before reading. An Init that fails on
  // its parameters or the lookup returns earlier and keeps them.
  ASSERT_TRUE(WriteRuleFile(dir_ + "/one.fsts", {{"one", ByteRule()}}));
  ASSERT_TRUE(normalizer.Init(ParamsFor("one.fsts"), dirs_).ok());
  EXPECT_EQ(normalizer.num_rules(), 1);
  EXPECT_FALSE(normalizer.Init(ParamsFor("garbage.fsts"), dirs_).ok());
  EXPECT_EQ(normalizer.num_rules(), 0);
  EXPECT_TRUE(normalizer.rule_names().empty());
}

// Never asks for a stop, so prefetching can run to its end. The counter is mutable because
// IsInterrupted is const.
class CountingStop : public speech::InterruptedCallback {
 public:
  bool IsInterrupted() const override {
    ++asked;
    return false;
  }
  mutable int asked = 0;
};

TEST_F(FstNormalizerTest, ResourceBuildSkipAndPrefetch) {
  ASSERT_TRUE(WriteRuleFile(dir_ + "/one.fsts", {{"one", ByteRule({{'a', "b"}})}}));
  {
    ResourceManager manager;
    ASSERT_TRUE(BuildResource("classname: 'FstNormalizer' params { [vesko.FstNormalizerParams.id] "
                              "{ filename: 'one.fsts' } [vesko.PrefetchParams.id] "
                              "{ prefetch: true } }",
                              &manager)
                    .ok());
    const RuntimeNormalizer* normalizer = nullptr;
    ASSERT_TRUE(manager.GetResource("norm", &normalizer).ok());
    NormalizedText text;
    text.set_text("aa");
    ASSERT_TRUE(normalizer->Normalize(&text).ok());
    EXPECT_EQ(text.text(), "bb");
    std::vector<RegisteredResourcePrefetcher*> prefetchers;
    manager.ListPrefetchers(&prefetchers);
    ASSERT_EQ(prefetchers.size(), 1u);
    CountingStop stop;
    prefetchers[0]->Prefetch(&stop);
    // The prefetcher passes the callback on only if it finds a normalizer with an open rule file,
    // so being asked at all proves that the mapped file was reached.
    EXPECT_GT(stop.asked, 0);
  }
  {
    ResourceManager manager;
    // The params block is left open, so it can be closed as it stands or first extended with the
    // load parameters.
    const std::string missing =
        "classname: 'FstNormalizer' params { [vesko.FstNormalizerParams.id] "
        "{ filename: 'missing.fsts' } ";
    EXPECT_EQ(BuildResource(missing + "}", &manager).code(), speech::FILE_NOT_FOUND);
    // With skip_file_not_found the build succeeds but defines nothing, so the absence shows up
    // only when the resource is looked up.
    ASSERT_TRUE(BuildResource(missing + "[vesko.ResourceLoadParams.id] "
                                        "{ skip_file_not_found: true } }",
                              &manager)
                    .ok());
    const RuntimeNormalizer* normalizer = nullptr;
    EXPECT_EQ(manager.GetResource("norm", &normalizer).code(), RESOURCE_NOT_DEFINED);
  }
  {
    ResourceManager manager;
    // An empty params block parses and carries no extension; Init's own error must come through
    // the manager with its code and full message unchanged.
    const Res status = BuildResource("classname: 'FstNormalizer' params {}", &manager);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "Must supply FstNormalizerParams");
  }
}

}  // namespace
}  // namespace vesko
