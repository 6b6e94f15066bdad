/*
 * Runs a table of cases through AlternatesNbestBuilder and compares the message it builds with a
 * text-format expectation. Each case makes a new builder from a generator config, a span limit and
 * client params, adds the hypotheses in order, and only then builds the alternates. The status
 * code, the message, the top text and, where one is given, a logged error line are checked.
 */
#include "speech/alternates/util/alternates_nbest_builder.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

constexpr char kNbest[] = R"pb(name: "NbestAlternatesGenerator")pb";
constexpr char kTimed[] = R"pb(name: "TimedNbestAlternatesGenerator")pb";

// A hypothesis: its text and, optionally, its decoded words as text format.
struct Hyp {
  std::string text;
  std::vector<std::string> words;
};

// The last three fields have defaults, so a row may stop after expected. Values are positional, so
// a row that expects an error line must spell out code and top as well.
struct Case {
  const char* what;
  const char* generator;
  // Counted in words even when the client asks for bytes: 1 replaces "cat" alone, 2 also replaces
  // "the cat" and "cat sat".
  int32_t max_span_length;
  const char* client;  // speech.common.AlternateParams
  std::vector<Hyp> hypotheses;
  bool prepend_space;
  const char* expected;  // speech.common.RecognitionClientAlternates
  int code = 0;
  // Compared only when code is 0 and there are hypotheses. The all-spaces row relies on the
  // default: its top is expected to come back empty.
  const char* top = "";
  const char* error = nullptr;  // an expected ERROR line
};

TEST(AlternatesNbestBuilderTest, BuildsClientAlternates) {
  const std::vector<Hyp> cat_bat = {{"the cat sat", {}}, {"the bat sat", {}}};
  // In "the cat sat", "cat" is start 1 length 1 in words, but start 4 length 3 in bytes, and start
  // 5 once a space is prepended. In bytes the client limit filters: 3 rules out replacing "the
  // cat", which takes 7 bytes, yet keeps "bat" for "cat". In words a client limit of 7 is merely
  // expected back in the message.
  const Case cases[] = {
      {"no hypothesis", kNbest, 1, "", {}, false, "max_span_length: 1 unit: 0"},
      {"no hypothesis, client limit and unit", kNbest, 1, "max_span_length: 9 unit: 1", {},
       false, "max_span_length: 9 unit: 1"},
      {"word unit", kNbest, 1, "", cat_bat, false,
       R"pb(max_span_length: 1 unit: 0
            span { start: 1 length: 1 alternates { text: "bat" } })pb",
       0, "the cat sat"},
      {"word unit, client limit only reported", kNbest, 1, "max_span_length: 7", cat_bat, false,
       R"pb(max_span_length: 7 unit: 0
            span { start: 1 length: 1 alternates { text: "bat" } })pb",
       0, "the cat sat"},
      {"byte unit after a leading space", kNbest, 1, "unit: 1", cat_bat, true,
       R"pb(max_span_length: 3 unit: 1
            span { start: 5 length: 3 alternates { text: "bat" } })pb",
       0, " the cat sat"},
      {"byte unit, longest phrase offered", kNbest, 2, "unit: 1", cat_bat, false,
       R"pb(max_span_length: 7 unit: 1
            span { start: 0 length: 7 alternates { text: "the bat" } }
            span { start: 4 length: 3 alternates { text: "bat" } }
            span { start: 4 length: 7 alternates { text: "bat sat" } })pb",
       0, "the cat sat"},
      {"byte unit, client limit skips longer phrases", kNbest, 2, "unit: 1 max_span_length: 3",
       cat_bat, false,
       R"pb(max_span_length: 3 unit: 1
            span { start: 4 length: 3 alternates { text: "bat" } })pb",
       0, "the cat sat"},
      {"byte unit, empty top", kNbest, 1, "unit: 1", {{"   ", {}}}, false,
       "max_span_length: 0 unit: 1"},
      {"an unknown unit keeps its error line and appends nothing", kNbest, 1, "unit: 5", cat_bat,
       false, "max_span_length: 1 unit: 5", 0, "the cat sat",
       "Unknown client_params.unit specified: 5"},
      {"no span length", kNbest, 0, "", cat_bat, false, "max_span_length: 0 unit: 0", 0,
       "the cat sat"},
      {"a negative span length sets no limit", kNbest, -1, "", cat_bat, false,
       R"pb(max_span_length: -1 unit: 0
            span { start: 0 length: 2 alternates { text: "the bat" } }
            span { start: 0 length: 3 alternates { text: "the bat sat" } }
            span { start: 1 length: 1 alternates { text: "bat" } }
            span { start: 1 length: 2 alternates { text: "bat sat" } })pb",
       0, "the cat sat"},
      {"a space-only hypothesis counts but adds no path", kNbest, 1, "",
       {{"the cat sat", {}}, {"  ", {}}, {"the bat sat", {}}, {"the cat sat", {}}}, false,
       R"pb(max_span_length: 1 unit: 0
            span { start: 1 length: 1 alternates { text: "bat" } })pb",
       0, "the cat sat"},
      {"timed generator with decoded words", kTimed, 1, "",
       {{"call mom now",
         {R"pb(text: "call" start_frame: 3 end_frame: 30)pb",
          R"pb(text: "mom" start_frame: 30 end_frame: 60)pb",
          R"pb(text: "now" start_frame: 60 end_frame: 90)pb"}},
        {"call tom now",
         {R"pb(text: "call" start_frame: 0 end_frame: 30)pb",
          R"pb(text: "tom" start_frame: 30 end_frame: 60)pb",
          R"pb(text: "now" start_frame: 60 end_frame: 90)pb"}}},
       false,
       R"pb(max_span_length: 1 unit: 0
            span { start: 1 length: 1 alternates { text: "tom" } })pb",
       0, "call mom now"},
      {"timed generator without times", kTimed, 1, "", cat_bat, false,
       "max_span_length: 1 unit: 0", 0, "the cat sat"},
      {"an unregistered generator", R"pb(name: "ClassifierAlternatesGenerator")pb", 1,
       "unit: 1", cat_bat, false, "max_span_length: 1 unit: 1", vesko::UNREGISTERED_CLASS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlternatesGeneratorConfig config;
    // ASSERT returns from the whole test body, so a malformed literal in one row also stops the
    // rows after it; a failed EXPECT lets the loop go on.
    ASSERT_TRUE(TextFormat::ParseFromString(c.generator, &config));
    common::AlternateParams client;
    ASSERT_TRUE(TextFormat::ParseFromString(c.client, &client));
    AlternatesNbestBuilder builder(config, c.max_span_length, client);
    for (const Hyp& hyp : c.hypotheses) {
      // Fresh for each hypothesis, so the words of the previous one do not carry over; it stays
      // empty when the row lists none.
      google::protobuf::RepeatedPtrField<DecodedWord> words;
      for (const std::string& word : hyp.words) {
        ASSERT_TRUE(TextFormat::ParseFromString(word, words.Add()));
      }
      builder.AddHypothesis(hyp.text, words);
    }
    TestLogCapture log;
    common::RecognitionClientAlternates alternates;
    // Differs from the top text of every row, so a builder that leaves the string untouched fails
    // the comparison below.
    std::string top = "unset";
    EXPECT_EQ(builder.BuildAlternates(c.prepend_space, &alternates, &top).code(), c.code);
    common::RecognitionClientAlternates expected;
    ASSERT_TRUE(TextFormat::ParseFromString(c.expected, &expected));
    // Repeated fields are compared in order, so the spans must come out in the sequence the row
    // lists, by start and then by length.
    EXPECT_TRUE(MessageDifferencer::Equals(alternates, expected)) << alternates.DebugString();
    // Whatever the unit, the result serialises.
    EXPECT_TRUE(alternates.IsInitialized());
    if (c.code == 0 && !c.hypotheses.empty()) EXPECT_EQ(top, c.top);
    if (c.error != nullptr) EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
  }
}

}  // namespace
}  // namespace speech
