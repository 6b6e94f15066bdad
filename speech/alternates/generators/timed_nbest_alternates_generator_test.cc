/*
 * Drives the timed n-best generator with small hand-timed lattices and checks which lower-path
 * words it offers for a span of the top text. MakeTimedGenerator builds a configured generator
 * through the factory, SetLattice gives the top text, and AlternatesOf finds a span in that text
 * and asks for its alternates. The tests cover words crossing the span's edges, epsilon arcs,
 * lattices without times, misaligned spans and phrase replacement. SetLattice has to come first,
 * because the byte offsets are searched in the text it returns.
 */
#include "speech/alternates/generators/timed_nbest_alternates_generator.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/alternates/generators/testing/fan_lattice.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

using Strings = std::vector<std::string>;
using testing::TimedWord;
using Words = std::vector<TimedWord>;

std::unique_ptr<UtteranceAlternatesGenerator> MakeTimedGenerator(float minimum_overlap,
                                                                 int max_alternates = 5) {
  AlternatesGeneratorConfig config;
  config.set_name("TimedNbestAlternatesGenerator");
  config.set_max_alternates(max_alternates);
  config.mutable_config()
      ->MutableExtension(TimedNbestAlternatesGeneratorConfig::message_set_extension)
      ->set_minimum_overlap(minimum_overlap);
  UtteranceAlternatesGenerator* generator = nullptr;
  // This is EXPECT because gtest's ASSERT macros work only in functions returning void; a failed
  // creation is recorded and a null pointer returned.
  EXPECT_TRUE(CreateAlternatesGenerator(config, &generator).ok());
  return std::unique_ptr<UtteranceAlternatesGenerator>(generator);
}

Strings AlternatesOf(UtteranceAlternatesGenerator* generator, const std::string& top,
                     const std::string& span) {
  // The leftover entry shows that GetAlternates empties the vector, even when it finds nothing to
  // offer.
  Strings alternates = {"stale"};
  generator->GetAlternates(top.find(span), span.size(), &alternates);
  return alternates;
}

const Words kCallMomNow = {{"call", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}};

// The span "mom" is 30-60. A word at 20-50 or 40-70 has 20 of 30 frames inside, 0.67, and passes a
// minimum of 0.6; one at 10-40 has 10 of 30, 0.33, and does not. A word that covers both edges is
// taken even at minimum 1, as "c" at 20-60 shows, while "q" at 20-50 is not. In two-word spans a
// path that keeps the span's own first or last word gives nothing, since a shorter span already
// offers that change.
TEST(TimedNbestAlternatesGeneratorTest, WordsTakenByTime) {
  struct Case {
    const char* what;
    float minimum_overlap;
    std::vector<Words> lower;  // paths after call mom now
    std::string span;
    Strings expected;
  } cases[] = {
      {"the same times", 0.6f, {{{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}}, "mom",
       {"tom"}},
      {"over the left edge by 0.67", 0.6f, {{{"p", 0, 20}, {"q", 20, 50}, {"r", 50, 90}}}, "mom",
       {"q"}},
      {"over the left edge by 0.33", 0.6f,
       {{{"p", 0, 10}, {"q", 10, 40}, {"m", 40, 60}, {"r", 60, 90}}}, "mom", {"m"}},
      {"over the right edge by 0.67", 0.6f, {{{"p", 0, 40}, {"q", 40, 70}, {"r", 70, 90}}},
       "mom", {"q"}},
      {"same start, beyond the end", 0.6f, {{{"p", 0, 30}, {"w", 30, 80}, {"r", 80, 90}}}, "mom",
       {"w"}},
      {"covering the span", 0.6f, {{{"p", 0, 20}, {"w", 20, 70}, {"r", 70, 90}}}, "mom", {"w"}},
      {"two-word span: own first word", 0.6f,
       {{{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}}, "call mom", {}},
      {"two-word span: own last word", 0.6f,
       {{{"paul", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}}}, "call mom", {}},
      {"two-word span: both words new", 0.6f,
       {{{"paul", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}}, "call mom", {"paul tom"}},
      {"overlap 0 takes the words that touch the span", 0.0f,
       {{{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}}, "mom", {"call mom now",
                                                                      "call tom now"}},
      {"overlap 1 takes no edge word", 1.0f,
       {{{"p", 0, 20}, {"q", 20, 50}, {"r", 50, 90}},
        {{"p", 0, 20}, {"c", 20, 60}, {"r", 60, 90}}},
       "mom", {"c"}},
      {"duplicates once, best first", 0.6f,
       {{{"a", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}},
        {{"b", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}},
        {{"c", 0, 30}, {"don", 30, 60}, {"now", 60, 90}}},
       "mom", {"tom", "don"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Words> hypotheses = {kCallMomNow};
    // The top path goes in first because the lattice helper takes its hypotheses best first.
    hypotheses.insert(hypotheses.end(), c.lower.begin(), c.lower.end());
    auto generator = MakeTimedGenerator(c.minimum_overlap);
    const std::string top = generator->SetLattice(testing::MakeFanLattice(hypotheses), {0});
    ASSERT_EQ(top, "call mom now");
    EXPECT_EQ(AlternatesOf(generator.get(), top, c.span), c.expected);
    // A second request reads the same paths back.
    EXPECT_EQ(AlternatesOf(generator.get(), top, c.span), c.expected);
  }
}

TEST(TimedNbestAlternatesGeneratorTest, FirstWordStartsAtZeroAndEpsilonsExtend) {
  // The top path's first word starts late and "mom" is followed by an
  // epsilon arc ending at 70: the span of "call" is 0-30 and that of "mom"
  // 30-70, so a word 40-70 is inside it.
  auto generator = MakeTimedGenerator(0.6f);
  const std::string top = generator->SetLattice(
      testing::MakeFanLattice({{{"call", 10, 30}, {"mom", 30, 60}, {"", 0, 70}, {"now", 70, 90}},
                               {{"x", 0, 5}, {"hey", 5, 40}, {"tom", 40, 70}, {"now", 70, 90}}}),
      {0});
  EXPECT_EQ(top, "call mom now");
  // "hey" at 5-40 has 25 of its 35 frames inside 0-30, about 0.71, so it joins "x". Only 10 of
  // them fall in the span of "mom", so it is absent there.
  EXPECT_EQ(AlternatesOf(generator.get(), top, "call"), (Strings{"x hey"}));
  EXPECT_EQ(AlternatesOf(generator.get(), top, "mom"), (Strings{"tom"}));
}

TEST(TimedNbestAlternatesGeneratorTest, NoTimesNoAlternates) {
  auto generator = MakeTimedGenerator(0.6f);
  const std::string top =
      generator->SetLattice(testing::MakeUntimedFanLattice({"call mom now", "call tom now"}), {0});
  EXPECT_EQ(top, "call mom now");
  TestLogCapture log;
  EXPECT_EQ(AlternatesOf(generator.get(), top, "mom"), Strings{});
  // "om" is misaligned, yet the empty log below shows that missing times end the request before
  // any alignment error is reported.
  EXPECT_EQ(AlternatesOf(generator.get(), top, "om"), Strings{});
  EXPECT_TRUE(log.entries().empty());
}

TEST(TimedNbestAlternatesGeneratorTest, MisalignedSpanAndReplacement) {
  auto generator = MakeTimedGenerator(0.6f);
  const std::string top = generator->SetLattice(
      testing::MakeFanLattice(
          {kCallMomNow, {{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}}),
      {0});
  {
    TestLogCapture log;
    EXPECT_EQ(AlternatesOf(generator.get(), top, "om"), Strings{});
    // Two lines are expected for one bad span; the second is GetAlternates reporting that the
    // index lookup failed.
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_NE(log.entries()[1].text.find(
                  "GetAlternates() returning empty alternates due to GetPhraseIndices() error"),
              std::string::npos);
  }
  // The replacement is one phrase with the replaced words' times.
  EXPECT_EQ(generator->ReplacePhrase(0, 8, "paul my"), "paul my now");
  // The lattice paths are unchanged by the replacement, so the original top words are now offered
  // as an alternate themselves.
  EXPECT_EQ(AlternatesOf(generator.get(), "paul my now", "paul my"),
            (Strings{"call mom", "call tom"}));
  // "my" starts inside the single phrase "paul my", so it no longer aligns with a phrase start.
  EXPECT_EQ(AlternatesOf(generator.get(), "paul my now", "my"), Strings{});
  EXPECT_DEATH(generator->ReplacePhrase(1, 2, "x"),
               "Check failed: speech_alternates_utils::GetPhraseIndices\\( phrases_, 0, "
               "phrases_.size\\(\\), start, length, &phrase_start, &phrase_length\\)");
}

}  // namespace
}  // namespace speech
