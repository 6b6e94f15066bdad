/*
 * Tests the two pieces that the generators share: the mapping from byte spans to phrase indices,
 * and creation by registered name. The mapping is checked with a table of spans over one short
 * text, including the exact error wording. Creation is checked through failing configurations,
 * which must leave a null generator, and through one text configuration that is followed all the
 * way to the alternates it produces.
 */
#include "speech/alternates/generators/utterance_alternates_generator.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/alternates/generators/testing/fan_lattice.h"
#include "speech/alternates/generators/utterance_alternates_generator_utils.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/core/registry.h"

namespace speech {

// Registered but not derived from the generator class, so asking for it by name exercises the type
// mismatch rather than the unregistered case.
class TestNotAGenerator : public vesko::Object {};
REGISTER_CLASS(TestNotAGenerator);

namespace {

// In "a bc d" the phrases start at bytes 0, 2 and 5 and end at 1, 4 and 6. The span (2,4)
// therefore covers bytes 2 to 6, phrases 1 and 2. The span (0,3) ends inside "bc" and fails when
// the position reaches 4. A search from phrase 1 counts bytes from "bc", so byte 3 is "d", but the
// index returned, 2, still counts from the start of the whole list.
TEST(GetPhraseIndicesTest, SpansOverABcD) {
  const std::vector<std::string> phrases = {"a", "bc", "d"};  // "a bc d"
  struct Case {
    uint64_t search_start, search_size, start, length;
    bool ok;
    uint64_t phrase_start, phrase_length;
    const char* message;  // the ERROR line when !ok
  } cases[] = {
      {0, 3, 0, 1, true, 0, 1, ""},
      {0, 3, 2, 4, true, 1, 2, ""},
      {0, 3, 5, 1, true, 2, 1, ""},
      {0, 3, 1, 1, false, 0, 0,
       "start position must align with the start of a phrase: hyp_pos=1, start=1"},
      {0, 3, 0, 3, false, 0, 0,
       "end position must align with the end of a phrase: start=0,length=3,hyp_pos=4"},
      {0, 3, 7, 1, false, 0, 0, "Could not find phrase list starting at (7,1)"},
      {0, 3, 2, 0, false, 0, 0,
       "end position must align with the end of a phrase: start=2,length=0,hyp_pos=4"},
      {2, 3, 0, 1, false, 0, 0,
       "phrase_search_start + phrase_search_size > phrases.size(): phrase_search_start=2, "
       "phrase_search_size=3, phrases.size()=3"},
      // Searching from phrase 1: byte 0 is the first byte of "bc".
      {1, 2, 3, 1, true, 2, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.start << "," << c.length << ") from "
                                    << c.search_start);
    TestLogCapture log;
    // The values 99 match no expected result, so a successful call that forgot to write an output
    // would be noticed.
    uint64_t ps = 99, pl = 99;
    EXPECT_EQ(speech_alternates_utils::GetPhraseIndices(phrases, c.search_start, c.search_size,
                                                        c.start, c.length, &ps, &pl),
              c.ok);
    // The outputs are compared only on success, because a failed call may already have written the
    // phrase start.
    if (c.ok) {
      EXPECT_EQ(ps, c.phrase_start);
      EXPECT_EQ(pl, c.phrase_length);
      EXPECT_TRUE(log.entries().empty());
    } else {
      ASSERT_EQ(log.entries().size(), 1u);
      EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
    }
  }
  // A zero length at the start of an empty phrase aligns.
  uint64_t ps = 0, pl = 0;
  // After "a" and its separator the position is 2, and the empty phrase leaves it there, so start
  // and end both match at index 1 and one phrase is covered.
  EXPECT_TRUE(speech_alternates_utils::GetPhraseIndices({"a", "", "d"}, 0, 3, 2, 0, &ps, &pl));
  EXPECT_EQ(ps, 1u);
  EXPECT_EQ(pl, 1u);
}

// The cases fail at different stages: the name lookup, the type check, and the generator's own
// Init, which rejects context sizes of 0 and -1 and overlaps of 1.5 and -0.5. The codes and full
// messages are compared, so rewording an error in any of those places breaks this test.
TEST(CreateAlternatesGeneratorTest, FailuresLeaveNoGenerator) {
  const std::string unregistered_tail =
      "'.  Verify that this class is linked into the binary and registered using the "
      "REGISTER_CLASS macro.";
  struct Case {
    const char* config;
    int code;
    std::string message;
  } cases[] = {
      // The classifier generator's configuration parses, but no class reads it.
      {R"pb(name: "ClassifierAlternatesGenerator"
            config {
              [speech.ClassifierAlternatesGeneratorConfig.message_set_extension] {
                accept_threshold: 0.5
                classifier_config { parameter { feature_type_index: SPAN_LENGTH parameter: 1 } }
              }
            })pb",
       vesko::UNREGISTERED_CLASS,
       "Attempt to instantiate unregistered class 'ClassifierAlternatesGenerator" +
           unregistered_tail},
      {"", vesko::UNREGISTERED_CLASS, "Attempt to instantiate unregistered class '" +
                                          unregistered_tail},
      {R"pb(name: "TestNotAGenerator")pb", vesko::CLASS_TYPE_MISMATCH,
       std::string("Type mismatch when instantiating registered class ") +
           typeid(UtteranceAlternatesGenerator).name()},
      {R"pb(name: "NbestAlternatesGenerator"
            config {
              [speech.NbestAlternatesGeneratorConfig.message_set_extension] {
                left_context_words: 0
              }
            })pb",
       vesko::INITIALIZATION_ERROR, "Left context words must be > 0"},
      {R"pb(name: "NbestAlternatesGenerator"
            config {
              [speech.NbestAlternatesGeneratorConfig.message_set_extension] {
                right_context_words: -1
              }
            })pb",
       vesko::INITIALIZATION_ERROR, "Right context words must be > 0"},
      {R"pb(name: "TimedNbestAlternatesGenerator"
            config {
              [speech.TimedNbestAlternatesGeneratorConfig.message_set_extension] {
                minimum_overlap: 1.5
              }
            })pb",
       vesko::INITIALIZATION_ERROR, "minimum_overlap must be between 0 and 1"},
      {R"pb(name: "TimedNbestAlternatesGenerator"
            config {
              [speech.TimedNbestAlternatesGeneratorConfig.message_set_extension] {
                minimum_overlap: -0.5
              }
            })pb",
       vesko::INITIALIZATION_ERROR, "minimum_overlap must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    AlternatesGeneratorConfig config;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);  // a missing name is one of the cases
    ASSERT_TRUE(parser.ParseFromString(c.config, &config));
    // Starting from a bogus non-null address proves that creation itself writes the null, also
    // when the lookup fails before any object exists. The pointer must not be dereferenced or
    // deleted.
    UtteranceAlternatesGenerator* generator = reinterpret_cast<UtteranceAlternatesGenerator*>(1);
    const Res status = CreateAlternatesGenerator(config, &generator);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(std::string(status.Message()), c.message);
    EXPECT_EQ(generator, nullptr);
  }
}

// A configuration in text form, carrying the timed generator's extension,
// configures that generator: minimum_overlap 0 takes the words that only
// touch the span, so even the top path offers its neighbours of "mom".
TEST(CreateAlternatesGeneratorTest, TextConfigurationReachesTheGenerator) {
  AlternatesGeneratorConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(name: "TimedNbestAlternatesGenerator"
           max_alternates: 3
           config {
             [speech.TimedNbestAlternatesGeneratorConfig.message_set_extension] {
               minimum_overlap: 0
             }
           })pb",
      &config));
  UtteranceAlternatesGenerator* created = nullptr;
  ASSERT_TRUE(CreateAlternatesGenerator(config, &created).ok());
  std::unique_ptr<UtteranceAlternatesGenerator> generator(created);
  const auto lattice = testing::MakeFanLattice({
      {{"call", 0, 30}, {"mom", 30, 60}, {"now", 60, 90}},
      {{"call", 0, 30}, {"tom", 30, 60}, {"now", 60, 90}},
  });
  EXPECT_EQ(generator->SetLattice(lattice, {0}), "call mom now");
  std::vector<std::string> alternates;
  // "mom" begins at byte 5, after the four letters of "call" and a space, and is 3 bytes long.
  generator->GetAlternates(5, 3, &alternates);
  // Both paths give all three words, since "call" ends at 30 and "now" begins at 60, the very
  // edges of the span. The two texts stay below the limit of 3.
  EXPECT_EQ(alternates, (std::vector<std::string>{"call mom now", "call tom now"}));
}

}  // namespace
}  // namespace speech
