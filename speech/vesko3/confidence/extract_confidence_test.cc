/*
 * Checks which hypothesis supplies the records, how its words pair with features, and what remains
 * in the vector after a failure. AddWord builds each hypothesis word by word, and the tests then
 * remove or leave out parts to provoke failures. One vector runs through the whole failure test,
 * so its records carry over from call to call.
 */
#include "speech/vesko3/confidence/extract_confidence.h"

#include "base/logging.h"

#include <string>
#include <vector>

#include "base/android_log.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

// Adds a word segment and its feature (lat_posterior < 0: none set).
void AddWord(Hypothesis* h, int olabel, const std::string& word,
             float confidence, float lat_posterior, bool epsilon = false) {
  AlignmentProto* a = h->mutable_word_align();
  // The fields of the alignment as a whole are set once, with the first word; frame_duration
  // serves as the mark that this was done.
  if (!a->has_frame_duration()) {
    a->set_frame_duration(0.01f);
    a->set_total_cost(0);
    a->set_am_cost(0);
    a->set_lm_cost(0);
  }
  AlignmentProto::Segment* s = a->add_segment();
  s->set_start(0);
  s->set_end(1);
  s->set_cost(0);
  s->set_am_cost(0);
  s->set_lm_cost(0);
  s->set_ilabel(0);
  s->set_olabel(olabel);
  s->set_ilabel_str("");
  s->set_olabel_str(word);
  s->set_confidence(confidence);
  // Label 0 gets a segment but no feature, the layout ExtractWordConfidences expects.
  if (olabel == 0) return;
  speech::WordConfFeature* f = h->add_word_conf_feature();
  if (lat_posterior >= 0) f->set_lat_posterior(lat_posterior);
  if (epsilon) f->set_is_epsilon(true);
}

TEST(ExtractWordConfidencesTest, PairsWordsWithFeatures) {
  RecognitionResult r;
  Hypothesis* h = r.add_hypothesis();
  // Labelled, but its feature is marked epsilon: it gives no record yet still uses up its feature,
  // so hello must get the second one.
  AddWord(h, 3, "<noise>", 0.1f, 0.2f, /*epsilon=*/true);
  AddWord(h, 0, "", 0, 0);  // unlabelled: skipped without a feature
  AddWord(h, 4, "hello", 0.75f, 0.5f);
  // A record already in the vector shows that results are appended and nothing is cleared.
  std::vector<WordConfidence> records = {{"kept", 1, 1}};
  ASSERT_TRUE(ExtractWordConfidences(r, &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].word, "kept");
  EXPECT_EQ(records[1].word, "hello");
  EXPECT_DOUBLE_EQ(records[1].lattice_posterior, 0.5);
  EXPECT_DOUBLE_EQ(records[1].confidence, 0.75);
}

TEST(ExtractWordConfidencesTest, NonspeechHypothesisOfRankZeroComesFirst) {
  RecognitionResult r;
  AddWord(r.add_hypothesis(), 4, "ordinary", 0.5f, 0.5f);
  // Both hypotheses are usable, so only the rank decides between them.
  r.mutable_nonspeech_hypothesis()->set_rank(0);
  AddWord(r.mutable_nonspeech_hypothesis()->mutable_hypothesis(), 5, "nonspeech",
          0.25f, 0.125f);
  std::vector<WordConfidence> records;
  ASSERT_TRUE(ExtractWordConfidences(r, &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].word, "nonspeech");

  // A nonspeech hypothesis of another rank does not count.
  r.mutable_nonspeech_hypothesis()->set_rank(1);
  records.clear();
  ASSERT_TRUE(ExtractWordConfidences(r, &records));
  EXPECT_EQ(records[0].word, "ordinary");
}

TEST(ExtractWordConfidencesTest, Failures) {
  std::vector<WordConfidence> records;
  RecognitionResult none;
  EXPECT_FALSE(ExtractWordConfidences(none, &records));

  RecognitionResult no_features;
  AddWord(no_features.add_hypothesis(), 4, "w", 1, 1);
  // Leaves the word alignment in place, so the missing features alone cause the failure.
  no_features.mutable_hypothesis(0)->clear_word_conf_feature();
  EXPECT_FALSE(ExtractWordConfidences(no_features, &records));

  // More words than features: records so far stay.
  RecognitionResult short_features;
  Hypothesis* h = short_features.add_hypothesis();
  AddWord(h, 4, "one", 1, 1);
  AddWord(h, 5, "two", 1, 1);
  // Leaves one feature for two words: "one" is recorded before "two" finds none.
  h->mutable_word_conf_feature()->RemoveLast();
  EXPECT_FALSE(ExtractWordConfidences(short_features, &records));
  // The two earlier calls failed before appending anything, so this record comes from the last
  // call alone.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].word, "one");

  RecognitionResult no_posterior;
  // The negative posterior makes AddWord leave the field unset.
  AddWord(no_posterior.add_hypothesis(), 4, "w", 1, -1);
  EXPECT_FALSE(ExtractWordConfidences(no_posterior, &records));
}

TEST(ExtractWordConfidencesTest, WordWithoutTextIsLogged) {
  std::vector<std::string> errors;
  // The hook captures the local vector by reference, so it has to be removed before the test
  // returns.
  base_logging::SetAndroidLogHook([&](int prio, const char*, const char* text) {
    if (prio == ANDROID_LOG_ERROR) errors.push_back(text);
  });
  RecognitionResult r;
  AddWord(r.add_hypothesis(), 42, "", 0.5f, 0.5f);
  std::vector<WordConfidence> records;
  EXPECT_TRUE(ExtractWordConfidences(r, &records));
  base_logging::SetAndroidLogHook(nullptr);
  // The missing text is logged but does not stop the extraction.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].word, "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("42 does not have corresponding string saved."),
            std::string::npos)
      << errors[0];
}

}  // namespace
}  // namespace vesko
