/*
 * Checks the cost combination and the label cache against a small LM whose costs and next words
 * are fixed by the test. The first test follows one accepted and one rejected word through the
 * real combiner. The others share a word-range table and a label list, and use the LM's call
 * counter to tell a cached answer from a computed one.
 */
#include "speech/decoder2/rescoring/rescoring_components.h"

#include <map>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;

// Words per state come from a table; Transition knows labels 1..9 with cost
// label / 2 and rejects the rest; CollectNextLabels calls are counted.
class TableLm : public RescoringLm {
 public:
  explicit TableLm(bool augments) : augments_(augments) {}
  int32_t InitialHistory() const override { return 0; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float) override {
    if (label < 1 || label > 9) {
      weights->push_back(kNoWeight);
      return false;
    }
    weights->push_back(label / 2.0f);
    *next = history + 1;
    return true;
  }
  bool AugmentsSearch() const override { return augments_; }
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override {
    ++collect_calls;
    auto it = next_words.find(history);
    if (it != next_words.end()) {
      labels->insert(labels->end(), it->second.begin(), it->second.end());
    }
  }
  speech::Status Init(const RescoringLmParams&) override {
    return speech::Status::OK();
  }

  std::map<int32_t, std::vector<int32_t>> next_words;
  int collect_calls = 0;

 private:
  bool augments_;
};

TEST(RescoringComponentsTest, TransitionCombinesOrKeepsTheCost) {
  auto lm = std::make_unique<TableLm>(false);
  std::unique_ptr<WeightCombiner> combiner;
  ASSERT_TRUE(CreateWeightCombiner({"m"}, {WeightCombinationParams()}, MIN,
                                   &combiner)
                  .ok());
  RescoringComponents components(std::move(lm), std::move(combiner));
  float cost = 10.0f;
  int32_t next = -1;
  // Label 4 costs 4 / 2 = 2.0 in the single model, which replaces the 10.0 passed in; next is 3 +
  // 1.
  EXPECT_TRUE(components.Transition(3, 4, &cost, &next));
  EXPECT_EQ(cost, 2.0f);
  EXPECT_EQ(next, 4);
  // Rejected: cost and next untouched.
  cost = 10.0f;
  next = -1;
  EXPECT_FALSE(components.Transition(3, 42, &cost, &next));
  EXPECT_EQ(cost, 10.0f);
  EXPECT_EQ(next, -1);
}

class ReachabilityTest : public ::testing::Test {
 protected:
  // Word w covers labels [ranges[w].first, ranges[w].second) of labels_.
  RescoringReachability::WordRanges ranges_ = {
      {0, 0}, {0, 3}, {2, 5}, {5, 5}, {3, 7}};
  std::vector<int32_t> labels_ = {40, 10, 30, 20, 30, 50, 5};
};

TEST_F(ReachabilityTest, DisabledWithoutAnAugmentingLm) {
  RescoringReachability none(ranges_, labels_, nullptr);
  EXPECT_EQ(none.LabelSet(0), nullptr);
  TableLm lm(false);
  lm.next_words[0] = {1};
  // State 0 has a next word, so the null below comes from AugmentsSearch being false and not from
  // an empty set; the zero call count shows the LM was not asked.
  RescoringReachability off(ranges_, labels_, &lm);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.LabelSet(0), nullptr);
  EXPECT_EQ(off.cache_size(), 0u);
  EXPECT_EQ(lm.collect_calls, 0);
}

TEST_F(ReachabilityTest, MergesRangesSortedAndUnique) {
  TableLm lm(true);
  lm.next_words[0] = {2, 1, 99, -1};  // overlapping ranges; 99 and -1 beyond
  lm.next_words[1] = {3, 0, 77};      // empty ranges only
  RescoringReachability reach(ranges_, labels_, &lm);
  RescoringReachability::Entry* entry = reach.LabelSet(0);
  ASSERT_NE(entry, nullptr);
  // Word 2 gives 30, 20, 30 and word 1 gives 40, 10, 30, which sort and merge to 10, 20, 30, 40.
  EXPECT_THAT(entry->labels, ElementsAre(10, 20, 30, 40));
  EXPECT_EQ(reach.LabelSet(0), entry);
  EXPECT_EQ(reach.LabelSet(1), nullptr);
  EXPECT_EQ(reach.LabelSet(1), nullptr);  // empty entry not asked again
  EXPECT_EQ(lm.collect_calls, 2);
  // The empty set of state 1 counts as an entry too.
  EXPECT_EQ(reach.cache_size(), 2u);
}

TEST_F(ReachabilityTest, RangesPastTheLabelListAreClamped) {
  // The new range belongs to word 5. Its end 100 is cut to the 7 labels, leaving indices 5 and 6,
  // that is 50 and 5.
  ranges_.push_back({5, 100});
  TableLm lm(true);
  lm.next_words[0] = {5};
  RescoringReachability reach(ranges_, labels_, &lm);
  ASSERT_NE(reach.LabelSet(0), nullptr);
  EXPECT_THAT(reach.LabelSet(0)->labels, ElementsAre(5, 50));
}

TEST_F(ReachabilityTest, SweepKeepsMarkedEntriesOnce) {
  TableLm lm(true);
  lm.next_words[0] = {1};
  lm.next_words[1] = {4};
  RescoringReachability reach(ranges_, labels_, &lm);
  reach.LabelSet(0);
  reach.Sweep();  // unmarked: dropped
  EXPECT_EQ(reach.cache_size(), 0u);

  // State 0 was swept, so this lookup is the second LM call, and state 1 makes the third.
  reach.LabelSet(0)->in_use = true;
  reach.LabelSet(1);
  reach.Sweep();
  EXPECT_EQ(reach.cache_size(), 1u);
  EXPECT_EQ(lm.collect_calls, 3);
  EXPECT_FALSE(reach.LabelSet(0)->in_use);  // kept, unmarked
  EXPECT_EQ(lm.collect_calls, 3);
  // The previous Sweep cleared the mark and nothing set it again, so the entry goes this time.
  reach.Sweep();
  EXPECT_EQ(reach.cache_size(), 0u);

  reach.LabelSet(0);
  reach.LabelSet(1);
  reach.Clear();
  EXPECT_EQ(reach.cache_size(), 0u);
}

}  // namespace
}  // namespace speech_decoder
