#include "speech/vesko3/text_norm/fst_normalizer.h"

#include <filesystem>
#include <memory>
#include <string>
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

class FstNormalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fst_testing::MakeTempDir("fst_normalizer");
    dirs_ = {dir_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A normalizer of the rules, read back from a rule file.
  std::unique_ptr<FstNormalizer> Make(const std::vector<nlp_fst::StdVectorFst>& rules) {
    std::vector<std::pair<std::string, nlp_fst::StdVectorFst>> named;
    for (size_t i = 0; i < rules.size(); ++i) named.emplace_back("r" + std::to_string(i), rules[i]);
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
    def.set_name("norm");
    return ResourceManager::BuildResource(def, dirs_, manager);
  }

  std::string dir_;
  Dirs dirs_;
};

TEST_F(FstNormalizerTest, WithoutRulesTimedWordsComeBackWithTheirFrames) {
  auto normalizer = Make({});
  EXPECT_EQ(normalizer->num_rules(), 0);
  NormalizedText text = Timed({{"hello", 3, 11}, {"a", 11, 12}, {"world", 12, 20}});
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "hello a world");
  EXPECT_THAT(WordsOf(text), ElementsAre(TimedWord{"hello", 3, 11}, TimedWord{"a", 11, 12},
                                         TimedWord{"world", 12, 20}));
}

TEST_F(FstNormalizerTest, TextOnlyInputRewritesOnlyTheText) {
  auto normalizer = Make({ByteRule({{'a', "A"}}), ByteRule({{'b', ""}})});
  NormalizedText text;
  text.set_text("a banana  bob");
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "A AnAnA  o");
  EXPECT_EQ(text.decoded_words_size(), 0);
}

// The rules apply in file order; the timed form's text is ignored on input.
TEST_F(FstNormalizerTest, RulesApplyInOrder) {
  auto normalizer = Make({ByteRule({{'a', "b"}}), ByteRule({{'b', "c"}})});
  NormalizedText text = Timed({{"ab", 0, 4}}, "ignored");
  ASSERT_TRUE(normalizer->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "cc");
  EXPECT_THAT(WordsOf(text), ElementsAre(TimedWord{"cc", 0, 4}));
}

TEST_F(FstNormalizerTest, RejectedInputGivesOneEmptyWordSpanningTheInput) {
  // The second rule rejects 'x'; the third never sees a path.
  auto normalizer = Make({ByteRule(), ByteRule({}, "", "x"), ByteRule()});
  NormalizedText timed = Timed({{"ab", 2, 5}, {"x", 5, 9}});
  ASSERT_TRUE(normalizer->Normalize(&timed).ok());
  EXPECT_EQ(timed.text(), "");
  EXPECT_THAT(WordsOf(timed), ElementsAre(TimedWord{"", 2, 9}));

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

TEST_F(FstNormalizerTest, LabelsOfTwoHundredFiftySixOrMoreAreSkippedWithAWarning) {
  // A best path as the rules would leave it: "a", label 300, "b", label 256.
  nlp_fst::StdVectorFst path;
  for (int s = 0; s < 5; ++s) path.AddState();
  path.SetStart(0);
  const int olabels[] = {'a', 300, 'b', 256};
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
  EXPECT_EQ(warnings, 2);
  EXPECT_THAT(log.Text(), HasSubstr("arc.olabel out of range (300)"));
  EXPECT_THAT(log.Text(), HasSubstr("arc.olabel out of range (256)"));

  NormalizedText input = Timed({{"axb", 0, 3}});
  FstNormalizer::Words words;
  FstNormalizer::AlignWordTimes(path, input.decoded_words(), &words);
  ASSERT_EQ(words.size(), 1);
  EXPECT_EQ(words.Get(0).text(), "ab");
  EXPECT_EQ(words.Get(0).end_frame(), 3u);

  // No states: the empty text.
  nlp_fst::StdVectorFst empty;
  FstNormalizer::FstToString(empty, &out);
  EXPECT_EQ(out, "");
}

TEST_F(FstNormalizerTest, InitFailures) {
  ASSERT_TRUE(WriteRuleFile(dir_ + "/unsorted.fsts",
                            {{"first", ByteRule()}, {"second_rule", ByteRule()}},
                            {true, false}));
  fst_testing::WriteFile(dir_ + "/garbage.fsts", std::string(64, 'x'));
  Params no_filename;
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
  ASSERT_TRUE(WriteRuleFile(dir_ + "/one.fsts", {{"one", ByteRule()}}));
  ASSERT_TRUE(normalizer.Init(ParamsFor("one.fsts"), dirs_).ok());
  EXPECT_EQ(normalizer.num_rules(), 1);
  EXPECT_FALSE(normalizer.Init(ParamsFor("garbage.fsts"), dirs_).ok());
  EXPECT_EQ(normalizer.num_rules(), 0);
  EXPECT_TRUE(normalizer.rule_names().empty());
}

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
    EXPECT_GT(stop.asked, 0);
  }
  {
    ResourceManager manager;
    const std::string missing =
        "classname: 'FstNormalizer' params { [vesko.FstNormalizerParams.id] "
        "{ filename: 'missing.fsts' } ";
    EXPECT_EQ(BuildResource(missing + "}", &manager).code(), speech::FILE_NOT_FOUND);
    ASSERT_TRUE(BuildResource(missing + "[vesko.ResourceLoadParams.id] "
                                        "{ skip_file_not_found: true } }",
                              &manager)
                    .ok());
    const RuntimeNormalizer* normalizer = nullptr;
    EXPECT_EQ(manager.GetResource("norm", &normalizer).code(), RESOURCE_NOT_DEFINED);
  }
  {
    ResourceManager manager;
    const Res status = BuildResource("classname: 'FstNormalizer' params {}", &manager);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_STREQ(status.Message(), "Must supply FstNormalizerParams");
  }
}

}  // namespace
}  // namespace vesko
