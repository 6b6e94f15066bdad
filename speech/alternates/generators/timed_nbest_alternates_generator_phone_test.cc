// The phone recognizer's timed generator: the engine's rules, plus an empty
// span that gets nothing, the first-word test on any first taken word, and
// the taken words' extent measured against the span.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/alternates/generators/testing/fan_lattice.h"
#include "speech/alternates/generators/timed_nbest_alternates_generator.h"

namespace speech {
namespace {

using Strings = std::vector<std::string>;
using testing::TimedWord;
using Words = std::vector<TimedWord>;

// With no overlap set, the generator's default minimum applies to these cases. In the third, the
// span "mom now" runs 30-90 and the lower path's "mom" at 20-50 crosses its left edge with 20 of
// 30 frames inside. That word is the first one taken and equals the span's own first word, so the
// path gives nothing. In the last, "tom" at 30-40 fills only 10 of the span's 30 frames, so it is
// refused although it lies inside.
TEST(PhoneTimedNbestAlternatesGeneratorTest, WordsTakenByTime) {
  struct Case {
    const char* what;
    std::vector<Words> hypotheses;  // best first
    std::string span;
    Strings expected;
  } cases[] = {
      {"the same times",
       {{{"call", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}},
        {{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}}},
       "mom", {"tom"}},
      {"an empty span gets nothing",
       {{{"call", 0, 30}, {"uh", 30, 30}, {"now", 30, 90}},
        {{"call", 0, 30}, {"ah", 30, 30}, {"now", 30, 90}}},
       "uh", {}},
      {"the first word taken over the edge is the span's own",
       {{{"call", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}},
        {{"x", 0, 20}, {"mom", 20, 50}, {"tom", 50, 90}}},
       "mom now", {}},
      {"taken words much shorter than the span",
       {{{"call", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}},
        {{"call", 0, 30}, {"tom", 30, 40}, {"now", 40, 90}}},
       "mom", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlternatesGeneratorConfig config;
    config.set_name("TimedNbestAlternatesGenerator");
    UtteranceAlternatesGenerator* created = nullptr;
    // The assertion stops the test before a null generator could be used.
    ASSERT_TRUE(CreateAlternatesGenerator(config, &created).ok());
    std::unique_ptr<UtteranceAlternatesGenerator> generator(created);
    const std::string top = generator->SetLattice(testing::MakeFanLattice(c.hypotheses), {0});
    Strings alternates;
    // The span is found by its first occurrence in the top text, so "mom" becomes bytes 5 to 8.
    generator->GetAlternates(top.find(c.span), c.span.size(), &alternates);
    EXPECT_EQ(alternates, c.expected);
  }
}

}  // namespace
}  // namespace speech
