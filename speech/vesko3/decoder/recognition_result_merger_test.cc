/*
 * Checks RecognitionResultMerger against a table of cases. The segment results of a case are
 * written as proto text, partly built by small helpers, and a case expects either an error with
 * its code and exact message or a merged result that its own check inspects. The loop at the end
 * parses the inputs, merges them and compares. One merger serves all cases and the output is
 * filled beforehand, so state left over from an earlier merge would show up as a failure.
 */
#include "speech/vesko3/decoder/recognition_result_merger.h"

#include <functional>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Bad text is therefore
// reported, with the text itself, and the case still goes on.
RecognitionResult Parse(const std::string& text) {
  RecognitionResult r;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

// A word alignment proto text with `n` segments of 10 frames from `start`,
// with word labels 1..n.
std::string WordAlign(int n, int start = 0, const std::string& field = "word_align") {
  // `field` selects which alignment is written. Callers pass it with a leading space where the
  // text before it has none at its end. The totals in the header are 0 although each segment costs
  // 1, which makes added segment costs visible after a merge.
  std::string s = field + " { frame_duration: 0.01 total_cost: 0 am_cost: 0 lm_cost: 0";
  for (int k = 0; k < n; ++k) {
    // Segments follow each other without a gap: WordAlign(2, 30) covers frames 30 to 40 and 40 to
    // 50.
    const int b = start + 10 * k;
    s += " Segment { start: " + std::to_string(b) + " end: " +
         std::to_string(b + 10) +
         " cost: 1 am_cost: 0.5 lm_cost: 0.5 ilabel: 0 olabel: " +
         std::to_string(k + 1) + " ilabel_str: '' olabel_str: 'w' confidence: 1 }";
  }
  // The closing brace must stay the last character, because the checksum case cuts it off to put
  // one more field inside the message.
  return s + " }";
}

// Each call numbers from 0 again, so joined lists of 3 and 2 read 0 1 2 0 1 and show where the
// second result begins.
std::string Features(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    s += " word_conf_feature { lat_posterior: " + std::to_string(k) + " }";
  }
  return s;
}

// `code` is compared only when `error` is not empty and `check` runs only when it is, so a failing
// case can leave `check` out.
struct Case {
  const char* name;
  std::vector<std::string> results;  // RecognitionResult text
  // Empty: merge succeeds; otherwise the message of the failure.
  std::string error;
  int32_t code = 0;
  std::function<void(const RecognitionResult&)> check;
};

TEST(RecognitionResultMergerTest, Table) {
  // The first case expects a message of zero bytes, though the output held a start time and a
  // hypothesis before the merge.
  const Case cases[] = {
      {"no results", {}, "", 0,
       [](const RecognitionResult& m) { EXPECT_EQ(m.ByteSizeLong(), 0u); }},
      {"missing start", {"end_time_usec: 5"}, "Result missing start time",
       BAD_RECO_RESULT},
      {"negative time", {"start_time_usec: -1 end_time_usec: 5"},
       "Result has negative time", BAD_RECO_RESULT},
      {"times out of order", {"start_time_usec: 7 end_time_usec: 5"},
       "Result end time/start time out of order", BAD_RECO_RESULT},
      {"times span all results",
       {"start_time_usec: 0 end_time_usec: 1000000",
        "start_time_usec: 1000000 end_time_usec: 2500000"},
       "", 0,
       [](const RecognitionResult& m) {
         // The start comes from the first result and the end from the last.
         EXPECT_EQ(m.start_time_usec(), 0);
         EXPECT_EQ(m.end_time_usec(), 2500000);
         // Without hypotheses there is one empty hypothesis.
         ASSERT_EQ(m.hypothesis_size(), 1);
         // Neither input has a text, so the hypothesis is added with no field set, not even an
         // empty text.
         EXPECT_EQ(m.hypothesis(0).ByteSizeLong(), 0u);
         EXPECT_FALSE(m.has_nonspeech_hypothesis());
       }},
      {"overlapping times",
       {"start_time_usec: 0 end_time_usec: 1000000",
        "start_time_usec: 900000 end_time_usec: 2500000"},
       "Result times overlap", BAD_RECO_RESULT},
      {"one result kept as it is",
       {"start_time_usec: 10 end_time_usec: 20 hypothesis { text: 'hi there' "
        "scrubbed_text: 'hi ***' prenorm_text: 'hi there' confidence: 0.5 "
        "speech_end_time_usec: 15 " +
        WordAlign(2, 30) + Features(2) + WordAlign(1, 30, " phone_align") +
        WordAlign(2, 30, " normalized_word_align") +
        " alternates { max_span_length: 2 unit: 1 span { start: 3 length: 5 "
        "alternates { text: 'where' } } } } rescoring_modified_lattice: false"},
       "", 0,
       [](const RecognitionResult& m) {
         // A single result goes through the same steps as several, with nothing to shift by: the
         // segments still start at frame 30 and the span at byte 3.
         ASSERT_EQ(m.hypothesis_size(), 1);
         const Hypothesis& h = m.hypothesis(0);
         EXPECT_EQ(h.text(), "hi there");
         EXPECT_EQ(h.scrubbed_text(), "hi ***");
         EXPECT_EQ(h.prenorm_text(), "hi there");
         EXPECT_FLOAT_EQ(h.confidence(), 0.5f);
         EXPECT_EQ(h.speech_end_time_usec(), 15);
         ASSERT_EQ(h.word_align().segment_size(), 2);
         EXPECT_EQ(h.word_align().segment(0).start(), 30);
         EXPECT_EQ(h.phone_align().segment_size(), 1);
         EXPECT_EQ(h.normalized_word_align().segment_size(), 2);
         EXPECT_EQ(h.word_conf_feature_size(), 2);
         EXPECT_EQ(h.alternates().span(0).start(), 3);
         EXPECT_EQ(h.alternates().max_span_length(), 2);
         // The flag was given as false, so it must be present and false; checking the value alone
         // would also pass for an unset field.
         ASSERT_TRUE(m.has_rescoring_modified_lattice());
         EXPECT_FALSE(m.rescoring_modified_lattice());
       }},
      {"texts join without a space, prenorm texts with one",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' "
        "prenorm_text: 'a' scrubbed_text: 'x' }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'b' "
        "prenorm_text: 'b' scrubbed_text: 'y' }",
        "start_time_usec: 2 end_time_usec: 3 hypothesis { prenorm_text: '' }"},
       "", 0,
       [](const RecognitionResult& m) {
         // The third result has no text and an empty prenorm text. It adds neither a word nor a
         // trailing space.
         const Hypothesis& h = m.hypothesis(0);
         EXPECT_EQ(h.text(), "ab");
         EXPECT_EQ(h.prenorm_text(), "a b");
         EXPECT_EQ(h.scrubbed_text(), "x y");
       }},
      {"confidence weighted by prenorm words",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'one' "
        "prenorm_text: 'one two three' confidence: 0.2 }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'four' "
        "confidence: 0.6 }"},
       "", 0,
       [](const RecognitionResult& m) {
         // The first weighs 3 by its prenorm text, the second 1 by its plain text for want of
         // another: 1.2 / 4 = 0.3. Weighing both by the plain text would give 0.4.
         EXPECT_FLOAT_EQ(m.hypothesis(0).confidence(), (3 * 0.2 + 0.6) / 4);
       }},
      {"alignments appended with shift",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a b c' " +
            WordAlign(3, 10) + Features(3) + WordAlign(3, 10, " phone_align") + " }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'd e' " +
            WordAlign(2) + Features(2) + WordAlign(2, 0, " phone_align") + " }"},
       "", 0,
       [](const RecognitionResult& m) {
         // The first alignment covers frames 10 to 40 and the second 0 to 20, which the shift by
         // 40 turns into 40 to 60.
         const Hypothesis& h = m.hypothesis(0);
         ASSERT_EQ(h.word_align().segment_size(), 5);
         // The first alignment ends at frame 40.
         EXPECT_EQ(h.word_align().segment(3).start(), 40);
         EXPECT_EQ(h.word_align().segment(3).end(), 50);
         EXPECT_EQ(h.word_align().segment(4).start(), 50);
         EXPECT_EQ(h.word_align().segment(4).end(), 60);
         // The first alignment's totals come from its message (0); the
         // appended segments add their costs.
         EXPECT_FLOAT_EQ(h.word_align().total_cost(), 2);
         EXPECT_FLOAT_EQ(h.word_align().am_cost(), 1);
         EXPECT_EQ(h.phone_align().segment_size(), 5);
         // Both texts lack a normalized alignment, so there is none in the result.
         EXPECT_FALSE(h.has_normalized_word_align());
         ASSERT_EQ(h.word_conf_feature_size(), 5);
         // Index 3 is the first feature of the second result, whose numbering starts at 0 again.
         EXPECT_FLOAT_EQ(h.word_conf_feature(3).lat_posterior(), 0);
       }},
      {"missing word alignment drops it and the features",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' " +
            WordAlign(1) + Features(1) + " }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'b' }",
        "start_time_usec: 2 end_time_usec: 3 hypothesis { text: 'c' " +
            WordAlign(1) + Features(1) + " }"},
       "", 0,
       [](const RecognitionResult& m) {
         // The third result has an alignment and a feature again, but what the second one dropped
         // does not come back.
         EXPECT_FALSE(m.hypothesis(0).has_word_align());
         EXPECT_EQ(m.hypothesis(0).word_conf_feature_size(), 0);
       }},
      {"empty text leaves the alignments alone",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' " +
            WordAlign(1) + " }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: '' }"},
       "", 0,
       [](const RecognitionResult& m) {
         // The second result has no alignment either, but its text is empty, so it does not drop
         // the one of 'a'.
         EXPECT_EQ(m.hypothesis(0).word_align().segment_size(), 1);
       }},
      {"features must match segments",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a b c' " +
        WordAlign(3) + Features(2) + " }"},
       "Result hypothesis(0) has 3 word segments but 2 word conf features",
       BAD_HYPOTHESIS0},
      {"frame durations must match",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' " +
            WordAlign(1) + " }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'b' "
        "word_align { frame_duration: 0.03 total_cost: 0 am_cost: 0 lm_cost: 0 "
        "Segment { start: 0 end: 1 cost: 0 am_cost: 0 lm_cost: 0 ilabel: 0 "
        "olabel: 1 ilabel_str: '' olabel_str: '' confidence: 0 } } }"},
       "a1.frame_duration != a2.frame_duration", BAD_ALIGNMENTS},
      {"checksums must match",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' " +
            WordAlign(1) + " }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'b' " +
            WordAlign(1).substr(0, WordAlign(1).size() - 1) +
            "otable_checksum: 'other' } }"},
       "a1.otable_checksum != a2.otable_checksum", BAD_ALIGNMENTS},
      {"phone segments out of sequence",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' "
        "phone_align { frame_duration: 0.01 total_cost: 0 am_cost: 0 lm_cost: 0 "
        "Segment { start: 5 end: 3 cost: 0 am_cost: 0 lm_cost: 0 ilabel: 0 "
        "olabel: 1 ilabel_str: '' olabel_str: '' confidence: 0 } } }"},
       "segments are not in sequence.", BAD_ALIGNMENTS},
      {"alternates re-based onto the joined text",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'hello' "
        "alternates { max_span_length: 1 unit: 1 span { start: 0 length: 5 } } }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: ' you' "
        "alternates { max_span_length: 3 unit: 1 span { start: 1 length: 3 "
        "confidence: 0.5 alternates { text: 'ewe' } } } }"},
       "", 0,
       [](const RecognitionResult& m) {
         // Unit 1 counts bytes. In the joined 'hello you' byte 5 is the space that the second text
         // brings along and byte 6 is the 'y', where the span must start.
         const auto& alt = m.hypothesis(0).alternates();
         ASSERT_EQ(alt.span_size(), 2);
         EXPECT_EQ(alt.span(0).start(), 0);
         EXPECT_EQ(alt.span(1).start(), 6);  // 5 bytes later
         EXPECT_EQ(alt.span(1).alternates(0).text(), "ewe");
         // The larger of 1 and 3.
         EXPECT_EQ(alt.max_span_length(), 3);
         EXPECT_EQ(alt.unit(), 1);
       }},
      {"word alternates count words of earlier texts",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a b' }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: ' c d' "
        "alternates { max_span_length: 1 unit: 0 span { start: 1 length: 1 } } }"},
       "", 0,
       [](const RecognitionResult& m) {
         // Unit 0 counts words. The first result has no alternates, yet its 2 words count, so the
         // span at word 1 moves to 3.
         EXPECT_EQ(m.hypothesis(0).alternates().span(0).start(), 3);
       }},
      {"bad alternate unit",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' "
        "alternates { max_span_length: 1 unit: 2 } }"},
       "Alternate has bad unit.  Update RecognitionResultMerger code.",
       BAD_ALTERNATES},
      {"mixed alternate units",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'a' "
        "alternates { max_span_length: 1 unit: 0 } }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'b' "
        "alternates { max_span_length: 1 unit: 1 } }"},
       "Alternates have mixed units across results", BAD_ALTERNATES},
      {"empty texts give a nonspeech hypothesis with the plain mean",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: '' "
        "confidence: 0.2 }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: '' "
        "confidence: 0.6 speech_end_time_usec: 0 }"},
       "", 0,
       [](const RecognitionResult& m) {
         // Both texts are present and empty, which gives a nonspeech hypothesis in place of an
         // ordinary one.
         EXPECT_EQ(m.hypothesis_size(), 0);
         ASSERT_TRUE(m.has_nonspeech_hypothesis());
         EXPECT_EQ(m.nonspeech_hypothesis().rank(), 0);
         const Hypothesis& h = m.nonspeech_hypothesis().hypothesis();
         // No input had a prenorm text; for nonspeech the field is written all the same, as an
         // empty string.
         EXPECT_TRUE(h.has_prenorm_text());
         EXPECT_EQ(h.prenorm_text(), "");
         EXPECT_EQ(h.text(), "");
         // (0.2 + 0.6) / 2. The word weights are 0 here and could not give a mean.
         EXPECT_FLOAT_EQ(h.confidence(), 0.4f);
         // Given only by the second result. 0 is a real time and must not be taken for a missing
         // one.
         EXPECT_EQ(h.speech_end_time_usec(), 0);
       }},
      {"a rank-0 nonspeech hypothesis is the top hypothesis",
       {"start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'ignored' } "
        "nonspeech_hypothesis { rank: 0 hypothesis { text: 'x' } }",
        "start_time_usec: 1 end_time_usec: 2 hypothesis { text: 'y' } "
        "nonspeech_hypothesis { rank: 1 hypothesis { text: 'ignored' } }"},
       "", 0,
       [](const RecognitionResult& m) {
         // 'x' comes from the nonspeech hypothesis because its rank is 0. In the second result the
         // rank is 1, so the ordinary hypothesis 'y' counts.
         EXPECT_EQ(m.hypothesis(0).text(), "xy");
       }},
      {"lattice flags are ORed",
       {"start_time_usec: 0 end_time_usec: 1 rescoring_modified_lattice: true",
        "start_time_usec: 1 end_time_usec: 2 rescoring_modified_lattice: false"},
       "", 0,
       [](const RecognitionResult& m) {
         // The true comes first, so letting the last result win would give false.
         EXPECT_TRUE(m.rescoring_modified_lattice());
       }},
  };
  RecognitionResultMerger merger;  // reused: each merge starts afresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecognitionResult> results;
    for (const std::string& text : c.results) results.push_back(Parse(text));
    // Pointers are taken only when `results` is complete, because a growing vector may move its
    // elements.
    std::vector<const RecognitionResult*> pointers;
    for (const RecognitionResult& r : results) pointers.push_back(&r);
    // Filled with a start time and a hypothesis that Merge has to clear.
    RecognitionResult merged = Parse("start_time_usec: 77 hypothesis {}");
    Res status = merger.Merge(pointers, &merged);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status;
      // An ASSERT failing inside a check leaves only that lambda, and the loop goes on; the ASSERT
      // on the status ends the whole test, including the cases after it.
      if (c.check) c.check(merged);
      if (merged.hypothesis_size() > 0) {
        // IsInitialized is false when a required field is unset in the hypothesis or a message
        // inside it, so this catches alignments or alternates that were written incompletely.
        EXPECT_TRUE(merged.hypothesis(0).IsInitialized())
            << merged.hypothesis(0).InitializationErrorString();
      }
    } else {
      // Both the code and the exact message must match. What `merged` holds after a failure is not
      // checked.
      EXPECT_TRUE(status.Is(c.code)) << status;
      EXPECT_EQ(status.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesko
