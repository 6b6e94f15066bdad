// The phone recognizer's word posteriors log the frames a word has no
// posterior for, and the classifier's null-output check reads differently.
#include <vector>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder/confidence/lattice_posterior.h"
#include "speech/decoder/confidence/logistic_conf_classifier.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

using nlp_fst::StdLatticeArc;
using nlp_fst::StdLatticeWeight;
using ::testing::ElementsAre;
using ::testing::FloatNear;

TEST(PhoneLatticePosteriorTest, FramesWithoutPosteriorAreLoggedAtLevelOne) {
  // Word 5 on frames 0 to 2 only.
  nlp_fst::VectorFst<StdLatticeArc> lattice;
  lattice.AddState();
  lattice.AddState();
  lattice.SetStart(0);
  lattice.AddArc(0, StdLatticeArc(5, 5, StdLatticeWeight(1.0f, 0.5f, 0, 3), 1));
  lattice.SetFinal(1, StdLatticeWeight::One());
  LatticePosterior posterior;
  ASSERT_TRUE(posterior.Init(lattice));
  Alignment words;
  Segment segment;
  segment.olabel = 5;
  // The word covers frames 1 to 4, as the end is exclusive. The arc reaches only frames 1 and 2,
  // which leaves 3 and 4 to be logged.
  segment.start = 1;
  segment.end = 5;
  words.AddSegment(segment);
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    SetModuleVerboseLevel("lattice_posterior", level);
    // A new capture per level keeps one pass's entries out of the next.
    TestLogCapture log;
    std::vector<float> values;
    posterior.WordPosteriors(words, &values);
    // Reset before the checks, so that a failing ASSERT cannot leave the level raised for later
    // tests.
    SetModuleVerboseLevel("lattice_posterior", 0);
    // The lattice has a single path, hence posterior 1. The two unmatched frames do not pull it
    // down to 2 / 4 = 0.5, and the log level does not change it.
    EXPECT_THAT(values, ElementsAre(FloatNear(1.0f, 1e-5f)));
    if (level == 0) {
      EXPECT_TRUE(log.entries().empty()) << log.Text();
    } else {
      ASSERT_EQ(log.entries().size(), 2u) << log.Text();
      EXPECT_THAT(log.entries()[0].text, ::testing::HasSubstr("no match for 5, 3"));
      EXPECT_THAT(log.entries()[1].text, ::testing::HasSubstr("no match for 5, 4"));
    }
  }
}

TEST(PhoneLogisticConfClassifierDeathTest, NullOutputCheck) {
  LogisticConfClassifier classifier;
  ASSERT_FALSE(classifier.ParseText("weights { constant_term: 1 linear_weights: 1 }").IsError());
  // The pattern is the condition as CHECK prints it, the form ConfClassifierInterface::Classify
  // uses when SPEECH_PHONE_RECOGNIZER is defined.
  EXPECT_DEATH((void)classifier.Classify({1.0f}, nullptr), "output != nullptr");
}

}  // namespace
}  // namespace speech
