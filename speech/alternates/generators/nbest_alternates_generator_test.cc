/*
 * Creates the generator by its configured name, feeds it small fan lattices and checks the
 * alternates offered for spans of the top text. MakeGenerator sets the context widths and limits,
 * and AlternatesOf turns a piece of text into the byte offset and length that GetAlternates takes.
 * Later hypotheses cost more on their first arc, so the order of the strings in a test is the
 * n-best order. The tests cover context matching, the two limits, reuse with a second lattice, and
 * a search after an edit.
 */
#include "speech/alternates/generators/nbest_alternates_generator.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/alternates/generators/testing/fan_lattice.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

using Strings = std::vector<std::string>;

std::unique_ptr<UtteranceAlternatesGenerator> MakeGenerator(int left, int right,
                                                            int max_alternates = 5,
                                                            int max_nbest = 30) {
  AlternatesGeneratorConfig config;
  config.set_name("NbestAlternatesGenerator");
  config.set_max_alternates(max_alternates);
  config.set_max_nbest(max_nbest);
  auto* own = config.mutable_config()->MutableExtension(
      NbestAlternatesGeneratorConfig::message_set_extension);
  own->set_left_context_words(left);
  own->set_right_context_words(right);
  UtteranceAlternatesGenerator* generator = nullptr;
  // EXPECT rather than ASSERT, which would need a function returning void. The unique_ptr below
  // takes ownership of the created object.
  EXPECT_TRUE(CreateAlternatesGenerator(config, &generator).ok());
  return std::unique_ptr<UtteranceAlternatesGenerator>(generator);
}

// The alternates of the byte span of `span` (its first occurrence in the top
// text).
Strings AlternatesOf(UtteranceAlternatesGenerator* generator, const std::string& top,
                     const std::string& span) {
  // The leftover entry shows that GetAlternates clears its output even when it finds nothing.
  Strings alternates = {"stale"};
  generator->GetAlternates(top.find(span), span.size(), &alternates);
  return alternates;
}

// In the second case "the the bat sat" matches from its first "the", so "the bat" lies between the
// contexts. In the fourth, "bat" with its markers has three words, fewer than the four context
// words, and is passed over. In the last, only the end marker follows "mom", so the right context
// shrinks to one word and "tom now" fits as well.
TEST(NbestAlternatesGeneratorTest, AlternatesBetweenContexts) {
  struct Case {
    const char* what;
    int left, right;
    Strings hypotheses;  // best first
    std::string span;
    Strings expected;
  } cases[] = {
      {"markers count as context", 2, 2, {"the cat sat", "the bat sat"}, "cat", {"bat"}},
      {"the first left context followed by the right one", 1, 1,
       {"the cat sat", "the the bat sat"}, "cat", {"the bat"}},
      {"path 0 and a repeated middle are skipped", 1, 1,
       {"the cat sat", "the bat sat down", "the bat sat", "the hat sat"}, "cat", {"bat", "hat"}},
      {"a path no longer than both contexts never contributes", 2, 2, {"the cat sat", "bat"},
       "cat", {}},
      {"contexts must match", 1, 1, {"the cat sat", "a bat sat", "the bat sits"}, "cat", {}},
      {"a two-word span", 1, 1, {"call my mom now", "call the mom now", "call tom now"}, "my mom",
       {"the mom", "tom"}},
      {"the last word's right context is the end marker", 2, 2,
       {"call mom", "call tom", "call tom now"}, "mom", {"tom", "tom now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto generator = MakeGenerator(c.left, c.right);
    // Label 0 is the fan lattice's epsilon, hence the set {0}.
    const std::string top = generator->SetLattice(testing::MakeUntimedFanLattice(c.hypotheses), {0});
    EXPECT_EQ(top, c.hypotheses[0]);
    EXPECT_EQ(AlternatesOf(generator.get(), top, c.span), c.expected);
  }
}

TEST(NbestAlternatesGeneratorTest, LimitsOnAlternatesAndPaths) {
  Strings hypotheses = {"the cat sat"};
  // Eight distinct middles, so that the cap of five alternates cuts the first list and the path
  // limit the second.
  for (int i = 0; i < 8; ++i) hypotheses.push_back(absl::StrCat("the w", i, " sat"));
  const auto lattice = testing::MakeUntimedFanLattice(hypotheses);

  auto generator = MakeGenerator(1, 1, /*max_alternates=*/5);
  std::string top = generator->SetLattice(lattice, {0});
  EXPECT_EQ(AlternatesOf(generator.get(), top, "cat"),
            (Strings{"w0", "w1", "w2", "w3", "w4"}));

  // Paths 0, 1 and 2 only.
  generator = MakeGenerator(1, 1, /*max_alternates=*/5, /*max_nbest=*/3);
  top = generator->SetLattice(lattice, {0});
  EXPECT_EQ(AlternatesOf(generator.get(), top, "cat"), (Strings{"w0", "w1"}));
}

// Paths kept from the first lattice would turn the second top text into "a b c".
TEST(NbestAlternatesGeneratorTest, SecondLatticeStartsAfresh) {
  auto generator = MakeGenerator(2, 2);
  std::string top = generator->SetLattice(testing::MakeUntimedFanLattice({"a b c", "a x c"}), {0});
  EXPECT_EQ(AlternatesOf(generator.get(), top, "b"), (Strings{"x"}));
  top = generator->SetLattice(testing::MakeUntimedFanLattice({"d e f", "d y f", "d z f"}), {0});
  EXPECT_EQ(top, "d e f");
  EXPECT_EQ(AlternatesOf(generator.get(), top, "e"), (Strings{"y", "z"}));
  // An empty lattice has no top text and no alternates.
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> empty;
  nlp_fst::SymbolTable symbols;
  // SetLattice checks for an output symbol table even when the lattice has no states.
  empty.SetOutputSymbols(&symbols);
  EXPECT_EQ(generator->SetLattice(empty, {0}), "");
  TestLogCapture log;
  EXPECT_EQ(AlternatesOf(generator.get(), "", ""), Strings{});
}

TEST(NbestAlternatesGeneratorTest, MisalignedSpanAndReplacement) {
  auto generator = MakeGenerator(1, 1);
  const std::string top =
      generator->SetLattice(testing::MakeUntimedFanLattice({"the cat sat", "the bat sat"}), {0});
  {
    TestLogCapture log;
    Strings alternates = {"stale"};
    // Bytes 5 and 6 lie inside "cat", which starts at byte 4, so the span is not a whole word.
    generator->GetAlternates(5, 2, &alternates);  // "at"
    EXPECT_TRUE(alternates.empty());
    // The size is asserted first because the next check indexes the second entry, the line
    // GetAlternates writes after the lookup has failed.
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_NE(log.entries()[1].text.find(
                  "GetAlternates() returning empty alternates due to GetPhraseIndices() error"),
              std::string::npos);
  }
  // The replacement is split into words; later spans are found in the new
  // text, while the paths stay as they were (so path 0 now offers "cat").
  EXPECT_EQ(generator->ReplacePhrase(4, 3, "big  dog"), "the big dog sat");
  // The word left of "dog" is now "big", which stands in no path, so no context matches.
  EXPECT_EQ(AlternatesOf(generator.get(), "the big dog sat", "dog"), Strings{});
  EXPECT_EQ(AlternatesOf(generator.get(), "the big dog sat", "big dog"), (Strings{"cat", "bat"}));
  // Bytes 1 and 2 are the "he" of "the". The pattern repeats the text of the CHECK, so renaming a
  // variable in that expression breaks this test.
  EXPECT_DEATH(generator->ReplacePhrase(1, 2, "x"),
               "Check failed: speech_alternates_utils::GetPhraseIndices\\( words_, 1, "
               "words_.size\\(\\) - 2, start, length, &words_start, &words_length\\)");
}

}  // namespace
}  // namespace speech
