// Word features from alignments, lattices and best-score histories built
// here.
#include "speech/decoder/confidence/word_conf_extractor.h"

#include <cmath>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/frame_score_window.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using Lattice = nlp_fst::VectorFst<nlp_fst::StdLatticeArc>;
using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;

// One row type serves both alignments: Words stores label as the olabel, while Phones stores it as
// the ilabel and drops lm_cost, so phone rows end in a filler 0. Rows are brace-initialised, so
// the field order must match the tables below.
struct Seg {
  int label;  // olabel of a word, ilabel of a phone
  int start;
  int end;
  float am_cost;
  float lm_cost;
};

Alignment Words(const std::vector<Seg>& segments) {
  Alignment align;
  for (const Seg& s : segments) {
    Segment segment;
    segment.olabel = s.label;
    segment.start = s.start;
    segment.end = s.end;
    segment.am_cost = s.am_cost;
    segment.lm_cost = s.lm_cost;
    align.AddSegment(segment);
  }
  return align;
}

Alignment Phones(const std::vector<Seg>& segments) {
  Alignment align;
  for (const Seg& s : segments) {
    Segment segment;
    segment.ilabel = s.label;
    segment.start = s.start;
    segment.end = s.end;
    segment.am_cost = s.am_cost;
    align.AddSegment(segment);
  }
  return align;
}

// Best score 1 in every frame 0 to 19.
speech_decoder::FrameScoreWindow UnitScores() {
  speech_decoder::FrameScoreWindow window(100);
  // With a best score of 1 per frame, the best total over a phone equals its frame count, so
  // expected values can be worked out by hand.
  for (int f = 0; f < 20; ++f) window.Update(f, 1.0f);
  return window;
}

TEST(WordConfExtractorTest, CostsEpsilonsAndPosteriors) {
  // Words 5 and 6 over [0, 2) and [2, 4) on one path.
  Lattice lattice;
  for (int s = 0; s < 3; ++s) lattice.AddState();
  lattice.SetStart(0);
  // The last two weight arguments repeat the frame spans of the word segments, 0 to 2 and 2 to 4.
  // With a single path to the final state, both words must get a posterior of 1.
  lattice.AddArc(0, StdLatticeArc(5, 5, StdLatticeWeight(1, 2, 0, 2), 1));
  lattice.AddArc(1, StdLatticeArc(6, 6, StdLatticeWeight(1, 2, 2, 4), 2));
  lattice.SetFinal(2, StdLatticeWeight::One());
  const Alignment words = Words({{5, 0, 2, 1.5f, 2.5f}, {6, 2, 4, 3.5f, -1.0f}});

  // Existing fields the extractor does not compute stay; surplus entries go.
  std::vector<WordConfFeature> features(3);
  features[0].set_frame_posterior(0.25f);
  // The acoustic statistics need a score history, so the null best_scores below must leave this 9
  // in place.
  features[1].set_ascore_mean(9.0f);
  WordConfExtractor extractor(&lattice, nullptr);
  ASSERT_TRUE(extractor.Extract(words, Alignment(), {6}, &features));
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].lm_score(), 2.5f);
  EXPECT_EQ(features[0].am_score(), 1.5f);
  // A word outside the epsilon set leaves the flag unset instead of storing false, so presence is
  // tested here.
  EXPECT_FALSE(features[0].has_is_epsilon());
  EXPECT_NEAR(features[0].lat_posterior(), 1.0f, 1e-5f);
  EXPECT_EQ(features[0].frame_posterior(), 0.25f);
  EXPECT_EQ(features[1].lm_score(), -1.0f);
  EXPECT_TRUE(features[1].is_epsilon());
  EXPECT_NEAR(features[1].lat_posterior(), 1.0f, 1e-5f);
  EXPECT_EQ(features[1].ascore_mean(), 9.0f);
  EXPECT_FALSE(features[1].has_num_phones());
}

TEST(WordConfExtractorTest, NoPosteriorWithoutLatticeOrStartState) {
  Lattice no_start;
  no_start.AddState();
  no_start.SetFinal(0, StdLatticeWeight::One());
  // The vector type is spelled out because a bare braced list of nullptr and a pointer has no
  // common type to deduce.
  for (const Lattice* lattice : std::vector<const Lattice*>{nullptr, &no_start}) {
    std::vector<WordConfFeature> features;
    WordConfExtractor extractor(lattice, nullptr);
    ASSERT_TRUE(extractor.Extract(Words({{5, 0, 2, 1, 1}}), Alignment(), {}, &features));
    ASSERT_EQ(features.size(), 1u);
    EXPECT_FALSE(features[0].has_lat_posterior());
    EXPECT_EQ(features[0].am_score(), 1.0f);
  }
}

TEST(WordConfExtractorTest, CyclicLatticeFailsButCostsAreWritten) {
  Lattice lattice;
  lattice.AddState();
  lattice.AddState();
  lattice.SetStart(0);
  lattice.AddArc(0, StdLatticeArc(5, 5, StdLatticeWeight(1, 0, 0, 1), 1));
  // This arc back to state 0 closes the cycle.
  lattice.AddArc(1, StdLatticeArc(5, 5, StdLatticeWeight(1, 0, 1, 2), 0));
  lattice.SetFinal(1, StdLatticeWeight::One());
  // The capture must exist before the extractor, since the posterior is computed, and its error
  // logged, in the constructor.
  TestLogCapture log;
  WordConfExtractor extractor(&lattice, nullptr);
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Lattice is cyclic"));
  std::vector<WordConfFeature> features;
  EXPECT_FALSE(extractor.Extract(Words({{5, 0, 2, 4, 3}}), Alignment(), {}, &features));
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0].lm_score(), 3.0f);
  EXPECT_FALSE(features[0].has_lat_posterior());
}

TEST(WordConfExtractorTest, AcousticFeaturesWalkThePhones) {
  const speech_decoder::FrameScoreWindow scores = UnitScores();
  const Alignment words = Words({
      {0, 0, 2, 0, 0},  // unlabelled: nothing written
      {5, 2, 6, 0, 0},  // two phones, with a label-0 phone stepped over
      {6, 6, 7, 0, 0},  // one frame, no scored phone
      {7, 7, 9, 0, 0},  // the phone left over by the previous word
      {8, 9, 10, 0, 0},  // one frame, one one-frame phone
  });
  const Alignment phones = Phones({
      {1, 0, 2, 5, 0},
      {7, 2, 4, 6, 0},   // diff 6 - 2 = 4 over 2 frames
      {0, 4, 5, 9, 0},
      {8, 5, 6, 4, 0},   // diff 3 over 1 frame
      {1, 6, 7, 9, 0},
      {9, 7, 9, 5, 0},   // ends after word 6: kept for word 7; diff 3 over 2
      {10, 9, 10, 3, 0}, // diff 2 over 1
  });
  std::vector<WordConfFeature> features;
  WordConfExtractor extractor(nullptr, &scores);
  ASSERT_TRUE(extractor.Extract(words, phones, {}, &features));
  ASSERT_EQ(features.size(), 5u);
  EXPECT_FALSE(features[0].has_num_phones());
  EXPECT_FALSE(features[0].has_ascore_mean());

  struct Expected {
    float num_phones, word_duration, mean, stddev, worst, best, meandiff;
  };
  // Word 5 spans 4 frames. Its phone differences sum to 4 + 3 = 7, so the mean is 7 / 4 = 1.75;
  // their squares over phone frames, 16 / 2 + 9 / 1 = 17, give the 17 / 4 under the root. Worst
  // and best are per-frame values, 3 / 1 and 4 / 2. The duration equals frames per scored phone, 4
  // / 2 = 2, and meandiff is the mean less the unit best score, 0.75.
  const Expected expected[] = {
      {2, 2, 1.75f, std::sqrt(17.0f / 4 - 1.75f * 1.75f), 3, 2, 0.75f},
      {0, 1, 0, 0, -1e20f, 1e20f, -1},
      {1, 2, 1.5f, 0, 1.5f, 1.5f, 0.5f},
      {1, 1, 2, 0, 2, 2, 1},
  };
  // The index is shifted by one because features[0] belongs to the unlabelled word, checked above.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    const WordConfFeature& f = features[i + 1];
    const Expected& e = expected[i];
    EXPECT_EQ(f.num_phones(), e.num_phones);
    EXPECT_EQ(f.word_duration(), e.word_duration);
    EXPECT_FLOAT_EQ(f.ascore_mean(), e.mean);
    // The deviation is the root of a difference of rounded floats, so it gets an absolute
    // tolerance; a few units in the last place would be too strict near 0.
    EXPECT_NEAR(f.ascore_stddev(), e.stddev, 1e-6f);
    // Without a scored phone the extremes stay at -1e20 and 1e20, which a real value would replace
    // when taking the maximum or minimum.
    EXPECT_EQ(f.ascore_worst(), e.worst);
    EXPECT_EQ(f.ascore_best(), e.best);
    EXPECT_FLOAT_EQ(f.ascore_meandiff(), e.meandiff);
    EXPECT_TRUE(f.has_dur_score());
    EXPECT_EQ(f.dur_score(), 0.0f);
  }
}

TEST(WordConfExtractorDeathTest, PhoneStartingBeforeItsWordIsFatal) {
  const speech_decoder::FrameScoreWindow scores = UnitScores();
  WordConfExtractor extractor(nullptr, &scores);
  std::vector<WordConfFeature> features;
  // The phone starts at frame 1, one frame before its word.
  EXPECT_DEATH(extractor.Extract(Words({{5, 2, 4, 0, 0}}), Phones({{7, 1, 3, 1, 0}}), {},
                                 &features),
               "Check failed: pseg.start >= wseg.start");
}

}  // namespace
}  // namespace speech
