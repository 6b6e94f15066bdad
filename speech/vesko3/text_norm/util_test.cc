/*
 * Checks how normalized hypotheses replace old ones in full and partial results, how overlapping
 * segments are put in order, and how a lattice path becomes text. Messages are written in protobuf
 * text format: one fixed old top with its extras, and new hypotheses generated with a chosen
 * number of segments. The replacement tests install the old top, run the public call and then read
 * the result, so the transfer of extras is tested through that call rather than directly. Values
 * in the old and new messages differ on purpose, so that a check can tell where a value came from.
 */
#include "speech/vesko3/text_norm/util.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {
namespace {

// Parses text format into an M. A parse error fails the test with the offending text but does not
// stop it, and the message is returned as far as it was filled.
template <class M>
M Parse(const std::string& text) {
  // Segments without a confidence are what the decoder hands over.
  M m;
  google::protobuf::TextFormat::Parser parser;
  // Without this the parser would refuse a message that lacks required fields.
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &m)) << text;
  return m;
}

std::vector<Hypothesis> Hyps(const std::vector<std::string>& texts) {
  std::vector<Hypothesis> hyps;
  for (const std::string& t : texts) hyps.push_back(Parse<Hypothesis>(t));
  return hyps;
}

// The decoder's top hypothesis with everything it attaches.
const char kOldTop[] = R"(
  text: "old" prenorm_text: "two words" confidence: 0.8 speech_end_time_usec: 900
  phone_align { frame_duration: 0.01 total_cost: 0 am_cost: 0 lm_cost: 0 }
  word_align { frame_duration: 0.03 total_cost: 0 am_cost: 0 lm_cost: 0
    Segment { start: 0 end: 10 am_cost: 0 lm_cost: 0 cost: 0 ilabel: 0 olabel: 1
              ilabel_str: "" olabel_str: "" confidence: 0.9 }
    Segment { start: 10 end: 20 am_cost: 0 lm_cost: 0 cost: 0 ilabel: 0 olabel: 2
              ilabel_str: "" olabel_str: "" confidence: 0.7 } }
  word_conf_feature { lat_posterior: 0.5 } word_conf_feature { lat_posterior: 0.6 })";

// A normalized hypothesis with `n` word segments.
std::string NewHyp(const std::string& text, const std::string& prenorm, int n) {
  // The arguments are pasted in unescaped, so they must not contain quotes or backslashes. The
  // frame duration is 0 so that a later 0.03 can only have come from the old top.
  std::string s = "text: \"" + text + "\" prenorm_text: \"" + prenorm + "\" word_align { " +
                  "frame_duration: 0 total_cost: 0 am_cost: 0 lm_cost: 0 ";
  // Segments are contiguous and 10 frames long: n = 2 gives 0-10 and 10-20. They carry no
  // confidence, so whatever a test reads there was filled in by the copy.
  for (int i = 0; i < n; ++i) {
    s += "Segment { start: " + std::to_string(10 * i) + " end: " + std::to_string(10 * i + 10) +
         " am_cost: 0 lm_cost: 0 cost: 0 ilabel: 0 olabel: 0 ilabel_str: \"\" olabel_str: \"\" } ";
  }
  return s + "}";
}

TEST(CopyNormalizedHypothesesTest, EmptyBestEntryBecomesTheNonspeechHypothesis) {
  RecognitionResult result;
  *result.add_hypothesis() = Parse<Hypothesis>(kOldTop);
  // Empty texts stand at positions 0 and 2: the first becomes the non-speech hypothesis with rank
  // 0, and the second is dropped.
  std::vector<Hypothesis> hyps = Hyps({"text: \"\"", NewHyp("a b", "a b", 2), "text: \"\""});
  CopyNormalizedHypotheses(nullptr, &hyps, &result);
  ASSERT_EQ(hyps.size(), 1u);
  ASSERT_EQ(result.hypothesis_size(), 1);
  EXPECT_EQ(result.hypothesis(0).text(), "a b");
  ASSERT_TRUE(result.has_nonspeech_hypothesis());
  EXPECT_EQ(result.nonspeech_hypothesis().rank(), 0);
  // Compares addresses, since the top has to be the object inside the result and not a copy of it.
  EXPECT_EQ(GetTopHypothesis(&result), result.mutable_nonspeech_hypothesis()->mutable_hypothesis());
  // The non-speech hypothesis is the new top: it takes the old extras.
  EXPECT_FLOAT_EQ(result.nonspeech_hypothesis().hypothesis().confidence(), 0.8f);
  // Every present alignment takes the old top's frame duration.
  EXPECT_FLOAT_EQ(result.hypothesis(0).word_align().frame_duration(), 0.03f);
  // "a b" is not the top here, so it gets no phone alignment from the old one, and spreading the
  // frame duration must not create one.
  EXPECT_FALSE(result.hypothesis(0).has_phone_align());
}

TEST(CopyNormalizedHypothesesTest, EmptyListLeavesNothing) {
  // Rank 3 leaves the regular hypothesis as the old top, so there are extras to carry but no new
  // hypothesis to take them. It also shows that an old non-speech entry is removed when nothing
  // replaces it.
  RecognitionResult result = Parse<RecognitionResult>(
      std::string("hypothesis {") + kOldTop + "} nonspeech_hypothesis { rank: 3 }");
  std::vector<Hypothesis> hyps;
  CopyNormalizedHypotheses(nullptr, &hyps, &result);
  EXPECT_EQ(result.hypothesis_size(), 0);
  EXPECT_FALSE(result.has_nonspeech_hypothesis());
  EXPECT_EQ(GetTopHypothesis(&result), nullptr);
}

TEST(CopyNormalizedHypothesesTest, ExtrasFollowTheWords) {
  // One new hypothesis set against the old top: the flags say which extras should survive, and the
  // confidences are those expected by position.
  struct Case {
    const char* name;
    std::string prenorm;
    int segments;
    bool phone_align, conf_features;
    std::vector<float> segment_confidences;
  };
  // The second case has the right segment count but other words, so the features are not handed
  // over. In the third the words match and the phone alignment stays, but two features do not fit
  // three segments and are dropped; the extra segment gets confidence 0.
  const Case cases[] = {
      {"same words", "two words", 2, true, true, {0.9f, 0.7f}},
      {"other words", "other words", 2, false, false, {0.9f, 0.7f}},
      {"same words, one more segment", "two words", 3, true, false, {0.9f, 0.7f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognitionResult result;
    *result.add_hypothesis() = Parse<Hypothesis>(kOldTop);
    std::vector<Hypothesis> hyps = Hyps({NewHyp("new", c.prenorm, c.segments)});
    CopyNormalizedHypotheses(nullptr, &hyps, &result);
    const Hypothesis& top = result.hypothesis(0);
    EXPECT_EQ(top.has_phone_align(), c.phone_align);
    EXPECT_EQ(top.word_conf_feature_size(), c.conf_features ? 2 : 0);
    EXPECT_FLOAT_EQ(top.confidence(), 0.8f);
    EXPECT_EQ(top.speech_end_time_usec(), 900);
    // An ASSERT, because the loop below indexes segments up to this count.
    ASSERT_EQ(top.word_align().segment_size(), c.segments);
    for (int i = 0; i < c.segments; ++i) {
      EXPECT_FLOAT_EQ(top.word_align().segment(i).confidence(), c.segment_confidences[i]);
    }
    // The old phone alignment says 0.01, so 0.03 proves that the word alignment's duration was
    // written after the copy.
    if (c.phone_align) EXPECT_FLOAT_EQ(top.phone_align().frame_duration(), 0.03f);
  }
}

TEST(CopyNormalizedHypothesesTest, PartialResultsDropEmptyHypotheses) {
  PartialResult partial;
  *partial.add_hypothesis() = Parse<Hypothesis>(kOldTop);
  // With the empty entry gone, "x" moves to the top, and its prenorm_text equals the old one, so
  // it keeps both features.
  std::vector<Hypothesis> hyps =
      Hyps({"text: \"\"", NewHyp("x", "two words", 2), NewHyp("y", "y", 1)});
  CopyNormalizedHypotheses(nullptr, &hyps, &partial);
  ASSERT_EQ(partial.hypothesis_size(), 2);
  EXPECT_EQ(partial.hypothesis(0).text(), "x");
  EXPECT_EQ(partial.hypothesis(0).word_conf_feature_size(), 2);
  // The second hypothesis gets no extras, but the frame duration is spread beyond the top.
  EXPECT_FLOAT_EQ(partial.hypothesis(1).word_align().frame_duration(), 0.03f);
}

TEST(MakeAlignmentSegmentsMonotonicTest, OverlapsAreRaised) {
  Hypothesis hyp = Parse<Hypothesis>(NewHyp("a", "a", 3));
  // The middle segment starts before the first one ends: its start goes from 5 to 10, and its end
  // of 8 then follows to 10. The third leaves a gap, which is kept.
  const int spans[3][2] = {{0, 10}, {5, 8}, {20, 30}};
  for (int i = 0; i < 3; ++i) {
    hyp.mutable_word_align()->mutable_segment(i)->set_start(spans[i][0]);
    hyp.mutable_word_align()->mutable_segment(i)->set_end(spans[i][1]);
  }
  MakeAlignmentSegmentsMonotonic(&hyp);
  const int want[3][2] = {{0, 10}, {10, 10}, {20, 30}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hyp.word_align().segment(i).start(), want[i][0]);
    EXPECT_EQ(hyp.word_align().segment(i).end(), want[i][1]);
  }
  // A null hypothesis has to be accepted, as the top is null when a result ends up empty.
  MakeAlignmentSegmentsMonotonic(nullptr);
}

TEST(PathToNormalizedTextTest, WordsWithFramesSkippingEpsilonsAndUnknownLabels) {
  fst::SymbolTable words;
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("hello", 1);
  words.AddSymbol("<sil>", 2);
  words.AddSymbol("world", 3);
  // Input label and next state are 0 because the conversion reads only the output label and the
  // frames in the weight.
  auto arc = [](int olabel, int start, int end) {
    return nlp_fst::StdLatticeArc(0, olabel, nlp_fst::StdLatticeWeight(1, 1, start, end), 0);
  };
  // Only labels 1 and 3 should come through: 0 is epsilon, 2 is in the epsilon set given below,
  // and 99 is not in the table.
  const std::vector<nlp_fst::StdLatticeArc> path = {arc(1, 0, 5), arc(0, 5, 6), arc(2, 6, 7),
                                                    arc(99, 7, 8), arc(3, 8, 12)};
  NormalizedText out;
  // Earlier content must be cleared and not appended to.
  out.set_text("stale");
  EXPECT_EQ(PathToNormalizedText(path, &words, {2}, &out), &out);
  EXPECT_EQ(out.text(), "hello world");
  ASSERT_EQ(out.decoded_words_size(), 2);
  EXPECT_EQ(out.decoded_words(1).start_frame(), 8u);
  EXPECT_EQ(out.decoded_words(1).end_frame(), 12u);
}

}  // namespace
}  // namespace vesko
