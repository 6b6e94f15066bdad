/*
 * Tests how a rescoring LM maps labels through a vocabulary and rates them against a label set,
 * and how annotation texts become word labels. EchoLm returns the mapped label as its weight, so a
 * test can read the mapping straight from the weights. Symbol tables and label bytes come from
 * small helpers, which keeps the expected keys visible beside each check.
 */
#include "speech/decoder2/rescoring/rescoring_lm.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/bounded_label_set.h"
#include "speech/decoder2/rescoring/rescoring_lm_annotation.h"
#include "speech/portable/core/test_log_capture.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// An LM that knows every label and reports the label it looked up.
class EchoLm : public RescoringLm {
 public:
  int32_t InitialHistory() const override { return 0; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float) override {
    weights->push_back(static_cast<float>(MapLabel(label)));
    *next = history;
    return true;
  }
  speech::Status Init(const RescoringLmParams&) override {
    ++init_calls;
    return speech::Status::OK();
  }
  // Counts Init calls, which lets a test see that SetModelName initializes the model exactly once.
  int init_calls = 0;
};

nlp_fst::SymbolTable Table(const std::vector<std::pair<std::string, int>>& s) {
  nlp_fst::SymbolTable table;
  for (const auto& [text, key] : s) table.AddSymbol(text, key);
  return table;
}

// Encodes each label as four bytes, lowest byte first, the form LabelSet::Parse is given here;
// label 7 becomes the bytes 7, 0, 0, 0.
std::string LabelBytes(const std::vector<int32_t>& labels) {
  std::string bytes;
  for (int32_t l : labels) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(l >> (8 * i)));
  }
  return bytes;
}

TEST(RescoringLmTest, SetModelNameCopiesTheNameAndRunsInit) {
  EchoLm lm;
  RescoringLmParams params;
  params.set_model_name("static");
  EXPECT_TRUE(lm.SetModelName(params).ok());
  EXPECT_EQ(lm.init_calls, 1);
  EXPECT_THAT(lm.ModelNames(), ElementsAre("static"));
  EXPECT_EQ(lm.FallbackHistory(), lm.InitialHistory());
  EXPECT_EQ(lm.NumLms(), 1);
  // A plain LM does not judge lattices.
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
  // The single state is both start and final, so the lattice is not empty and the refusals below
  // do not come from a lattice without paths.
  lattice.SetStart(lattice.AddState());
  lattice.SetFinal(0, nlp_fst::StdLatticeArc::Weight::One());
  EXPECT_FALSE(lm.SupportsFstMatch());
  EXPECT_FALSE(lm.MatchesFst(lattice));
}

TEST(RescoringLmTest, VocabularyMapsUnknownWordsToTheUnknownLabel) {
  const nlp_fst::SymbolTable words = Table({{"<eps>", 0}, {"a", 3}, {"<unk>", 9}});
  Vocabulary vocabulary(words, 9);
  EchoLm lm;
  // EchoLm appends and does not clear, so w collects all three calls in order: 5 unmapped, 3 found
  // in the table, then 5 again, now missing and replaced by 9.
  RescoringWeights w;
  int32_t next;
  lm.Transition(0, 5, &w, &next, 0);  // no vocabulary: unchanged
  lm.SetVocabulary(&vocabulary);
  lm.Transition(0, 3, &w, &next, 0);
  lm.Transition(0, 5, &w, &next, 0);
  EXPECT_THAT(w, ElementsAre(5, 3, 9));
  EXPECT_TRUE(vocabulary.LabelPairs().empty());
}

// Pairs lead from a key of the second table to a key of the first, ordered by the former: c gives
// (0, 7) and a gives (5, 1). The text x is missing from the first table, whose highest key is 7,
// so it is paired with 8.
TEST(RescoringLmTest, IntersectionPairsMissingTextsWithTheNextAvailableKey) {
  const nlp_fst::SymbolTable words = Table({{"a", 1}, {"b", 2}, {"c", 7}});
  const nlp_fst::SymbolTable other = Table({{"c", 0}, {"x", 1}, {"a", 5}});
  VocabularyIntersection vocabulary(words, other, 2);
  EXPECT_THAT(vocabulary.LabelPairs(),
              ElementsAre(Pair(0, 7), Pair(1, 8), Pair(5, 1)));
  EXPECT_TRUE(vocabulary.IsKnown(7));
  EXPECT_TRUE(vocabulary.IsKnown(1));
  EXPECT_FALSE(vocabulary.IsKnown(2));  // in the word table, not intersected
  EXPECT_FALSE(vocabulary.IsKnown(8));  // the available key stays unknown
  EXPECT_EQ(vocabulary.Map(8), 2);
}

// Status 0 means that no label set is installed, 1 that the label is in the set and 2 that it is
// outside.
TEST(RescoringLmTest, LabelStatusFollowsTheLabelSet) {
  EchoLm lm;
  EXPECT_EQ(lm.LabelStatus(7), 0);
  EXPECT_EQ(lm.LabelStatus(-1), 0);

  speech::LabelSet set;
  // Six bytes do not divide into four-byte labels; the rejected parse leaves the set without bits.
  EXPECT_FALSE(set.Parse(std::string(6, '\0')));
  EXPECT_EQ(set.bit_count(), 0u);
  ASSERT_TRUE(set.Parse(LabelBytes({7, 3, 7})));
  // The bits run from 0 to the largest label, so 7 needs 8 of them; the duplicate 7 adds nothing.
  EXPECT_EQ(set.bit_count(), 8u);
  lm.SetLabelSet(&set);
  // Label 2 lies within the bits but is unset, 8 is the first label past them, and negative labels
  // must count as outside rather than be used as an index.
  const struct {
    int32_t label;
    int status;
  } cases[] = {{7, 1}, {3, 1}, {2, 2}, {0, 2}, {8, 2}, {1000, 2}, {-1, 2},
               {INT32_MIN, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(lm.LabelStatus(c.label), c.status) << c.label;
  }

  speech::LabelSet empty;
  ASSERT_TRUE(empty.Parse(""));
  lm.SetLabelSet(&empty);
  EXPECT_EQ(lm.LabelStatus(0), 2);
}

TEST(BoundedLabelSetTest, BoundsDenseRangesAndLookups) {
  BoundedLabelSet set;
  EXPECT_EQ(set.min(), -1);
  EXPECT_EQ(set.max(), -1);
  // The bounds of an empty set are -1, yet -1 itself must not pass as a member.
  EXPECT_FALSE(set.Contains(-1));
  set.Insert(5);
  set.Insert(3);
  set.Insert(4);
  EXPECT_EQ(set.min(), 3);
  EXPECT_EQ(set.max(), 5);
  EXPECT_TRUE(set.Contains(4));  // dense range
  // 9 leaves a gap after 5, so being within the bounds no longer proves membership: 6 lies between
  // 3 and 9 but is absent.
  set.Insert(9);
  const struct {
    int32_t label;
    bool in;
  } cases[] = {{2, false}, {3, true}, {6, false}, {9, true}, {10, false}};
  for (const auto& c : cases) EXPECT_EQ(set.Contains(c.label), c.in) << c.label;
}

// Matching goes by text, and the labels come from the word table: c and a have keys 0 and 2 in the
// notes but yield 6 and 1, listed in ascending order.
TEST(RescoringLmAnnotationTest, LooksUpTextsAndLogsMissingOnes) {
  const nlp_fst::SymbolTable words = Table({{"a", 1}, {"b", 4}, {"c", 6}});
  {
    const nlp_fst::SymbolTable notes = Table({{"c", 0}, {"zz", 1}, {"a", 2}});
    speech::TestLogCapture log;
    RescoringLmAnnotation annotation(notes, words, false);
    EXPECT_THAT(annotation.labels().labels(), ElementsAre(1, 6));
    EXPECT_EQ(annotation.labels().min(), 1);
    EXPECT_EQ(annotation.labels().max(), 6);
    EXPECT_TRUE(annotation.exclude());
    EXPECT_FALSE(annotation.use_input_labels());
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_THAT(log.entries()[0].text,
                ::testing::HasSubstr("Could not find rescoring annotation "
                                     "symbol 'zz'"));
  }
  {
    const nlp_fst::SymbolTable notes = Table({{"x", 0}, {"y", 1}, {"z", 2}});
    // The capture must exist before the annotation, whose constructor does the lookups and logs
    // the misses.
    speech::TestLogCapture log;
    RescoringLmAnnotation annotation(notes, words, true);
    EXPECT_TRUE(annotation.labels().empty());
    EXPECT_EQ(annotation.labels().min(), -1);
    EXPECT_EQ(annotation.labels().max(), -1);
    EXPECT_FALSE(annotation.Contains(-1));
    int errors = 0;
    for (const auto& e : log.entries()) {
      if (e.priority == ANDROID_LOG_ERROR) ++errors;
    }
    EXPECT_EQ(errors, 3);
  }
}

}  // namespace
}  // namespace speech_decoder
