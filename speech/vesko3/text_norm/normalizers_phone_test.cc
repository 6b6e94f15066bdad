// The phone recognizer's runtime normalizers: word-glue normalizers
// configured by their parameters, the plain one registered by name, and the
// normalizers' default name.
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
#include "speech/vesko3/text_norm/identity_runtime_normalizer.h"
#include "speech/vesko3/text_norm/text_norm_test_util.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.h"

namespace vesko {
namespace {

using ::testing::ElementsAreArray;
using text_norm_testing::Timed;
using text_norm_testing::TimedWord;
using text_norm_testing::WordsOf;

// Builds the resource `name` of the definition and normalizes the words.
TEST(PhoneWordGlueNormalizerTest, ConfiguredByParameters) {
  PipelineDef pipeline;
  // The resources differ only in class and parameters, and two have no params at all, so the
  // defaults are tested too.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "resource { name: 'plain' classname: 'WordGlueNormalizer' }"
      "resource { name: 'greedy' classname: 'GreedyWordGlueNormalizer' }"
      "resource { name: 'greedy_param' classname: 'GreedyWordGlueNormalizer' params { "
      "  [vesko.WordGlueNormalizerParams.id] { strict: false } } }"
      "resource { name: 'plus' classname: 'StrictWordGlueNormalizer' params { "
      "  [vesko.WordGlueNormalizerParams.id] { word_glue_delimiter: '+' } } }"
      "resource { name: 'special' classname: 'WordGlueNormalizer' params { "
      "  [vesko.WordGlueNormalizerParams.id] { special_symbols: '<noise>' "
      "  special_symbols: '<sil>' } } }"
      "resource { name: 'cjk' classname: 'CJKWordGlueNormalizer' params { "
      "  [vesko.WordGlueNormalizerParams.id] { word_glue_delimiter: '+' } } }",
      &pipeline));
  ResourceManager* raw = nullptr;
  ASSERT_TRUE(PipelineBuilder::LoadResources(pipeline, {}, &raw).ok());
  // The loader hands over a raw pointer, which is owned from here on, so an ASSERT that returns
  // early still frees the manager. The normalizers fetched below are borrowed from it and can't be
  // used after it is gone.
  std::unique_ptr<ResourceManager> manager(raw);

  // `text` is the joined output, and `out` gives the same words with their start and end frames.
  struct Case {
    const char* resource;
    std::vector<TimedWord> in;
    std::string text;
    std::vector<TimedWord> out;
  };
  // In strict mode a word that begins with the delimiter starts a new output word, and one without
  // it is glued to the word before: "_ab", "cd" gives "abcd", and "_ef" stands alone. With strict
  // false "_ef" is glued on as well. A glued word runs from the start of its first piece to the
  // end of its last, so "b" at 2-3 and "c" at 3-4 give "bc" at 2-4.
  const std::vector<Case> cases = {
      {"plain", {{"_ab", 0, 2}, {"cd", 2, 4}, {"_ef", 4, 6}}, "abcd ef",
       {{"abcd", 0, 4}, {"ef", 4, 6}}},
      // Strict unless the parameters say otherwise, the greedy class too.
      {"greedy", {{"_ab", 0, 2}, {"cd", 2, 4}, {"_ef", 4, 6}}, "abcd ef",
       {{"abcd", 0, 4}, {"ef", 4, 6}}},
      {"greedy_param", {{"_ab", 0, 2}, {"cd", 2, 4}, {"_ef", 4, 6}}, "abcdef",
       {{"abcdef", 0, 6}}},
      // Another delimiter: "_" is text like any other.
      {"plus", {{"+a_", 0, 1}, {"b", 1, 2}, {"+c", 2, 3}}, "a_b c", {{"a_b", 0, 2}, {"c", 2, 3}}},
      // Special symbols go, and nothing is glued across them.
      {"special", {{"a", 0, 1}, {"<noise>", 1, 2}, {"b", 2, 3}, {"c", 3, 4}, {"<sil>", 4, 5}},
       "a bc", {{"a", 0, 1}, {"bc", 2, 4}}},
      {"special", {{"<sil>", 0, 1}}, "", {}},
      // The non-ASCII rule ignores the delimiter.
      {"cjk", {{"\xe4\xb8\x80", 0, 1}, {"+\xe4\xba\x8c", 1, 2}}, "\xe4\xb8\x80 +\xe4\xba\x8c",
       {{"\xe4\xb8\x80", 0, 1}, {"+\xe4\xba\x8c", 1, 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The index is part of the trace because "special" is used by two cases and its name alone
    // would not tell which one failed.
    SCOPED_TRACE(std::to_string(i) + " " + c.resource);
    const RuntimeNormalizer* normalizer = nullptr;
    ASSERT_TRUE(manager->GetResource(c.resource, &normalizer).ok());
    NormalizedText text = Timed(c.in);
    ASSERT_TRUE(normalizer->Normalize(&text).ok());
    EXPECT_EQ(text.text(), c.text);
    EXPECT_THAT(WordsOf(text), ElementsAreArray(c.out));
  }
}

// Normalizers given to the hypothesis generator as objects appear in its session log under this
// default name, so a change here changes those entries too. A list has the same name and doesn't
// build one from its members.
TEST(PhoneRuntimeNormalizerTest, NormalizersAreUnnamed) {
  EXPECT_EQ(IdentityRuntimeNormalizer().Name(), "unnamed");
  EXPECT_EQ(StrictWordGlueNormalizer().Name(), "unnamed");
  EXPECT_EQ(CJKWordGlueNormalizer().Name(), "unnamed");
  EXPECT_EQ(RuntimeNormalizerList().Name(), "unnamed");
}

}  // namespace
}  // namespace vesko
