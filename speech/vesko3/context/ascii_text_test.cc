// The ASCII phrase cleaner and the ASCII text transformer, each over a table
// of texts, and their resources.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/android_log.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/context/ascii_phrase_cleaner.h"
#include "speech/vesko3/context/ascii_text_transformer.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

// Punctuation is deleted, not replaced by a space, so "Jean-Luc" becomes one word and "a - b"
// keeps both of its spaces. The non-ASCII capital in the "Zo" row stays a capital because its
// bytes lie outside A-Z.
TEST(AsciiPhraseCleanerTest, Cleans) {
  const struct {
    std::optional<std::string> text;  // absent when empty
    std::string cleaned;
  } cases[] = {
      {"Hello, World!", "hello world"},
      {"O'Neil", "oneil"},
      {"Jean-Luc", "jeanluc"},
      {"R2-D2", "r2d2"},
      {"a - b", "a  b"},
      {"Zo\xc3\xab \xc3\x84", "zo\xc3\xab \xc3\x84"},
      {"", ""},
      {std::nullopt, ""},
      {"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
      {"Mary-Jane", "maryjane"},
      {"Tab\tEnd\x01", "tab\tend\x01"},
  };
  const AsciiPhraseCleaner cleaner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    NormalizedText text;
    // The absent row skips the setter, so has_text below shows that Normalize itself creates the
    // field.
    if (c.text) text.set_text(*c.text);
    ASSERT_TRUE(cleaner.Normalize(&text).ok());
    EXPECT_TRUE(text.has_text());
    EXPECT_EQ(text.text(), c.cleaned);
  }
  // Decoded words are not brought in step with the text.
  NormalizedText timed;
  // Removing the comma and the dash leaves "hi " with its trailing space, as nothing is trimmed.
  timed.set_text("Hi, -");
  timed.add_decoded_words()->set_text("Hi,");
  timed.add_decoded_words()->set_text("-");
  ASSERT_TRUE(cleaner.Normalize(&timed).ok());
  EXPECT_EQ(timed.text(), "hi ");
  ASSERT_EQ(timed.decoded_words_size(), 2);
  EXPECT_EQ(timed.decoded_words(0).text(), "Hi,");
  EXPECT_EQ(timed.decoded_words(1).text(), "-");
}

// In this table a text is accepted when its cleaned form is empty or consists of a-z alone; a
// space, a digit or a non-ASCII byte left after cleaning leads to refusal. The row with
// max_results 0 expects its variant all the same.
TEST(AsciiTextTransformerTest, TransformsOrRefuses) {
  const struct {
    std::string text;
    int max_results;
    std::string variant;
    bool ok;
  } cases[] = {
      {"Hello!", 10, "hello", true},
      {"Hello, World!", 10, "hello world", false},
      {"O'Neil", 10, "oneil", true},
      {"R2-D2", 10, "r2d2", false},
      {"a - b", 10, "a  b", false},
      {"Zo\xc3\xab \xc3\x84", 10, "zo\xc3\xab \xc3\x84", false},
      {"", 10, "", true},
      {"?!...", 10, "", true},
      {"Mary-Jane", 10, "maryjane", true},
      {"Mary Jane", 10, "mary jane", false},
      {"Jos\xc3\xa9", 10, "jos\xc3\xa9", false},
      {"Hello", 0, "hello", true},
  };
  const AsciiTextTransformer transformer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The entry already present shows that Transform appends to the vector instead of replacing
    // it.
    std::vector<std::pair<std::string, float>> results = {{"earlier", 0.5f}};
    speech::TestLogCapture log;
    const Res status = transformer.Transform(c.text, c.max_results, &results);
    // One pair is appended whatever the outcome.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, "earlier");
    EXPECT_EQ(results[1].first, c.variant);
    EXPECT_EQ(results[1].second, 1.0f);
    if (c.ok) {
      EXPECT_TRUE(status.ok());
      EXPECT_TRUE(log.entries().empty());
      continue;
    }
    // The text itself is neither logged nor returned.
    const std::string message = "Cannot transform: <" + std::to_string(c.text.size()) + " bytes>";
    EXPECT_EQ(status.code(), INVALID_PARAMETER);
    EXPECT_EQ(std::string(status.Message()), message);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].priority, ANDROID_LOG_ERROR);
    EXPECT_NE(log.entries()[0].text.find(message), std::string::npos);
    // Looks for the cleaned form, so a log line that leaked the lowered text would fail as well.
    EXPECT_EQ(log.entries()[0].text.find(c.variant), std::string::npos);
  }
}

// Builds both classes by name, without parameters or search directories, then fetches them through
// their interface types as a client would.
TEST(AsciiTextTest, Resources) {
  ResourceManager manager;
  for (const char* classname : {"AsciiPhraseCleaner", "AsciiTextTransformer"}) {
    ResourceDef def;
    // The resource name equals the class name, which is why the lookups below use the class names.
    def.set_name(classname);
    def.set_classname(classname);
    ASSERT_TRUE(ResourceManager::BuildResource(def, {}, &manager).ok()) << classname;
  }
  const RuntimeNormalizer* cleaner = nullptr;
  ASSERT_TRUE(manager.GetResource("AsciiPhraseCleaner", &cleaner).ok());
  NormalizedText text;
  // One capital on each side of a full stop is enough to show that the fetched normalizer both
  // deletes and lowers.
  text.set_text("A.B");
  ASSERT_TRUE(cleaner->Normalize(&text).ok());
  EXPECT_EQ(text.text(), "ab");
  const TextTransformer* transformer = nullptr;
  ASSERT_TRUE(manager.GetResource("AsciiTextTransformer", &transformer).ok());
  std::vector<std::pair<std::string, float>> results;
  EXPECT_TRUE(transformer->Transform("X", 1, &results).ok());
  // Init ignores its arguments.
  AsciiPhraseCleaner fresh;
  // The directory need not exist, since Init does not look at it.
  EXPECT_TRUE(fresh.Init(Params(), {"/nowhere"}).ok());
}

}  // namespace
}  // namespace vesko
