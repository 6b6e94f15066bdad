/*
 * Checks the small normalizers by exact output, first as directly constructed objects and then as
 * resources built by class name from a pipeline definition. The glue table feeds timed words and
 * compares both the resulting text and the merged words with their frames. The debug and identity
 * test covers parameters and untouched input, and the last test follows the path from text-format
 * definition through the resource manager to a working normalizer, including the errors on the
 * way.
 */
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/pipeline/pipeline_builder.h"
#include "speech/vesko3/text_norm/cjk_word_glue_normalizer.h"
#include "speech/vesko3/text_norm/debug_normalizer.h"
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.h"

namespace vesko {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using text_norm_testing::Timed;
using text_norm_testing::TimedWord;
using text_norm_testing::WordsOf;

TEST(WordGlueNormalizerTest, Table) {
  const StrictWordGlueNormalizer strict;
  const GreedyWordGlueNormalizer greedy;
  const CJKWordGlueNormalizer cjk;
  struct Case {
    // Held by base pointer so that one loop can run the three variants through the virtual
    // Normalize.
    const WordGlueNormalizer* normalizer;
    std::vector<TimedWord> in;
    std::string text;
    std::vector<TimedWord> out;
  };
  // The strict rows split where either neighbour has an underscore at the join: "cd" has none
  // towards "_ab" and merges into "abcd" with frames 0 to 4, while "_ef" starts a new word. The
  // greedy rows split only with an underscore on both sides, so "_ef" is glued on, but "ab_" and
  // "_cd" stay apart. The cjk rows glue two non-ASCII neighbours, put a space next to "a_" and
  // keep its underscore. A merged word takes the first start and the last end.
  const std::vector<Case> cases = {
      {&strict, {{"_ab", 0, 2}, {"cd", 2, 4}, {"_ef", 4, 6}}, "abcd ef", {{"abcd", 0, 4}, {"ef", 4, 6}}},
      {&greedy, {{"_ab", 0, 2}, {"cd", 2, 4}, {"_ef", 4, 6}}, "abcdef", {{"abcdef", 0, 6}}},
      {&greedy, {{"ab_", 0, 2}, {"_cd", 2, 4}}, "ab cd", {{"ab", 0, 2}, {"cd", 2, 4}}},
      {&strict, {{"ab", 0, 2}, {"cd", 2, 4}}, "abcd", {{"abcd", 0, 4}}},
      {&greedy, {{"ab", 0, 2}, {"cd", 2, 4}}, "abcd", {{"abcd", 0, 4}}},
      // A word emptied by the removal stays; a space only after a non-empty text.
      {&strict, {{"_", 0, 1}, {"_a_", 1, 2}, {"_", 2, 3}}, "a ", {{"", 0, 1}, {"a", 1, 2}, {"", 2, 3}}},
      {&cjk, {{"\xe4\xb8\x80", 0, 1}, {"\xe4\xba\x8c", 1, 2}}, "\xe4\xb8\x80\xe4\xba\x8c",
       {{"\xe4\xb8\x80\xe4\xba\x8c", 0, 2}}},
      {&cjk, {{"\xe4\xb8\x80", 0, 1}, {"a_", 1, 2}, {"\xe4\xba\x8c", 2, 3}},
       "\xe4\xb8\x80 a_ \xe4\xba\x8c", {{"\xe4\xb8\x80", 0, 1}, {"a_", 1, 2}, {"\xe4\xba\x8c", 2, 3}}},
      // An empty current word counts as ending in an ASCII byte.
      {&cjk, {{"", 0, 1}, {"\xe4\xba\x8c", 1, 2}}, " \xe4\xba\x8c", {{"", 0, 1}, {"\xe4\xba\x8c", 1, 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Rows have no names, so the index is what identifies a failing one.
    SCOPED_TRACE(i);
    NormalizedText text = Timed(c.in);
    ASSERT_TRUE(c.normalizer->Normalize(&text).ok());
    EXPECT_EQ(text.text(), c.text);
    EXPECT_THAT(WordsOf(text), ElementsAreArray(c.out));
  }
  NormalizedText plain;
  // Text-only form: runs of spaces and those at the ends vanish, the same strict rule joins "_ab"
  // and "cd", and no decoded words are invented.
  plain.set_text("  _ab cd  _ef ");
  ASSERT_TRUE(strict.Normalize(&plain).ok());
  EXPECT_EQ(plain.text(), "abcd ef");
  EXPECT_EQ(plain.decoded_words_size(), 0);
  NormalizedText empty;
  ASSERT_TRUE(greedy.Normalize(&empty).ok());
  EXPECT_EQ(empty.text(), "");
}

TEST(DebugAndIdentityNormalizerTest, Table) {
  DebugNormalizer with_prefix;
  Params params;
  params.MutableExtension(DebugNormalizerParams::id)->set_debug_prefix("DBG");
  ASSERT_TRUE(with_prefix.Init(params, {}).ok());
  NormalizedText text;
  text.set_text("a b");
  ASSERT_TRUE(with_prefix.Normalize(&text).ok());
  EXPECT_EQ(text.text(), "DBG a b");
  // The input had no decoded words, yet the prefix is added as one with frames 0 to 1; "a" and "b"
  // get none.
  EXPECT_THAT(WordsOf(text), ElementsAreArray(std::vector<TimedWord>{{"DBG", 0, 1}}));

  DebugNormalizer without_prefix;
  Params bare;
  // Calling MutableExtension is enough to make the extension present, with no prefix set. Init
  // accepts that, whereas the Params() without the extension further down is refused.
  bare.MutableExtension(DebugNormalizerParams::id);
  ASSERT_TRUE(without_prefix.Init(bare, {}).ok());
  NormalizedText timed = Timed({{"a", 3, 4}}, "a");
  ASSERT_TRUE(without_prefix.Normalize(&timed).ok());
  EXPECT_EQ(timed.text(), "a");
  // Without a prefix an empty word is still put in front at frames 0 to 1, but the text gains no
  // leading space and the existing word keeps its frames.
  EXPECT_THAT(WordsOf(timed), ElementsAreArray(std::vector<TimedWord>{{"", 0, 1}, {"a", 3, 4}}));

  EXPECT_STREQ(DebugNormalizer().Init(Params(), {}).Message(), "Must supply DebugNormalizerParams");

  // Text and word disagree on purpose, so a normalizer that rebuilt one from the other would
  // change the bytes.
  NormalizedText same = Timed({{"x", 1, 2}}, "odd text");
  const std::string before = same.SerializeAsString();
  ASSERT_TRUE(IdentityRuntimeNormalizer().Normalize(&same).ok());
  EXPECT_EQ(same.SerializeAsString(), before);
}

TEST(NormalizerResourcesTest, BuiltByClassNameFromAPipelineDefinition) {
  PipelineDef pipeline;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "resource { name: 'id' classname: 'IdentityRuntimeNormalizer' }"
      "resource { name: 'strict' classname: 'StrictWordGlueNormalizer' }"
      "resource { name: 'greedy' classname: 'GreedyWordGlueNormalizer' }"
      "resource { name: 'cjk' classname: 'CJKWordGlueNormalizer' }"
      "resource { name: 'debug' classname: 'DebugNormalizer' params { "
      "[vesko.DebugNormalizerParams.id] { debug_prefix: 'P' } } }",
      &pipeline));
  ResourceManager* raw = nullptr;
  ASSERT_TRUE(PipelineBuilder::LoadResources(pipeline, {}, &raw).ok());
  // LoadResources hands the manager over as a raw pointer, and the test must free it. The
  // normalizers fetched below are usable only while it lives.
  std::unique_ptr<ResourceManager> manager(raw);
  for (const char* name : {"id", "strict", "greedy", "cjk", "debug"}) {
    const RuntimeNormalizer* normalizer = nullptr;
    ASSERT_TRUE(manager->GetResource(name, &normalizer).ok()) << name;
    NormalizedText text;
    // One input that tells the rules apart: the underscore on one side is a split for strict but
    // not for greedy, and cjk leaves ASCII words as they are.
    text.set_text("a_ b");
    ASSERT_TRUE(normalizer->Normalize(&text).ok());
    EXPECT_EQ(text.text(), std::string(name) == "id"       ? "a_ b"
                           : std::string(name) == "debug"  ? "P a_ b"
                           : std::string(name) == "strict" ? "a b"
                           : std::string(name) == "greedy" ? "ab"
                                                           : "a_ b")
        << name;
  }
  // Asks for an existing name through a pointer of another type; the pointer's type decides what
  // the lookup accepts.
  const std::string* wrong = nullptr;
  EXPECT_EQ(manager->GetResource("id", &wrong).code(), RESOURCE_TYPE_MISMATCH);

  // No prefetcher for these classes: the store fails after the normalizer was added.
  ResourceManager other;
  ResourceDef def;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'glue' classname: 'StrictWordGlueNormalizer' params { [vesko.PrefetchParams.id] "
      "{ prefetch: true } }",
      &def));
  const Res status = ResourceManager::BuildResource(def, {}, &other);
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  EXPECT_THAT(status.Message(), HasSubstr("Attempt to instantiate unregistered class '"));
  // The failed build is not undone, so an error from BuildResource does not mean that the name is
  // absent from the manager.
  const RuntimeNormalizer* glue = nullptr;
  EXPECT_TRUE(other.GetResource("glue", &glue).ok());

  ResourceDef debug;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'debug' classname: 'DebugNormalizer'", &debug));
  // The same message as from calling Init directly: the builder passes on the status of the
  // normalizer's own set-up.
  EXPECT_STREQ(ResourceManager::BuildResource(debug, {}, &other).Message(),
               "Must supply DebugNormalizerParams");
}

}  // namespace
}  // namespace vesko
