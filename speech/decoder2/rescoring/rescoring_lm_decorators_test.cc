/*
 * Drives the padding and replace decorators over a small table-driven LM and compares weights,
 * next histories and the calls that reach the wrapped LM. Tests hand the table LM to the decorator
 * and keep a raw pointer where they change its settings or read its counters later, so that
 * pointer is good only while the decorator lives. Padding histories are ids into a table of
 * (digest, wrapped history) pairs. Replace histories are wrapped histories that carry a marker bit
 * while a class instance is open.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/rescoring/padding_rescoring_lm.h"
#include "speech/decoder2/rescoring/replace_rescoring_lm.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An LM given as a table of (history, label) -> (cost, next); a label
// without an entry has no path, unless take_all is set: any_next then takes
// every such label with cost 1. Appends each cost num_lms times.
class TableLm : public RescoringLm {
 public:
  struct Arc {
    float cost;
    int32_t next;
  };

  explicit TableLm(std::map<std::pair<int32_t, int32_t>, Arc> arcs)
      : arcs_(std::move(arcs)) {}

  // True here so that the padding LM's own answer of false can be told from plain forwarding.
  bool IsPartial() const override { return true; }
  void Reset() override { ++resets; }
  std::vector<std::string> ModelNames() const override {
    return std::vector<std::string>(num_lms, model_name());
  }
  int32_t InitialHistory() const override { return initial; }
  int32_t FallbackHistory() const override { return fallback; }
  int NumLms() const override { return num_lms; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override {
    // Recorded before the lookup, so rejected labels are in the list too.
    seen_labels.push_back(label);
    auto it = arcs_.find({history, label});
    if (it == arcs_.end() && !take_all) {
      // Appends num_lms copies, which keeps the rule of one value per model on failure as well.
      weights->insert(weights->end(), num_lms, kNoWeight);
      return false;
    }
    const Arc arc = it == arcs_.end() ? Arc{1.0f, any_next} : it->second;
    weights->insert(weights->end(), num_lms, arc.cost);
    *next = arc.next;
    return true;
  }
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override {
    // The map is ordered by (history, label), so the labels of one history come out ascending.
    for (const auto& [key, arc] : arcs_) {
      if (key.first == history) labels->push_back(key.second);
    }
  }
  speech::Status Init(const RescoringLmParams& params) override {
    ++inits;
    return init_status;
  }

  int32_t initial = 0;
  // Differs from initial so that a test can tell which of the two histories a decorator continued
  // from.
  int32_t fallback = 1;
  bool take_all = false;  // take labels without an entry to any_next
  int32_t any_next = -1;
  int num_lms = 1;
  int resets = 0;
  int inits = 0;
  speech::Status init_status;
  std::vector<int32_t> seen_labels;

 private:
  std::map<std::pair<int32_t, int32_t>, Arc> arcs_;
};

RescoringLmParams Named(const std::string& name) {
  RescoringLmParams params;
  params.set_model_name(name);
  return params;
}

struct Step {
  int32_t label;
  bool result;
  std::vector<float> weights;
  int32_t next;  // expected next history; the old one when result is false
};

// Runs the steps from the LM's initial history.
void Walk(RescoringLm* lm, const std::vector<Step>& steps) {
  int32_t history = lm->InitialHistory();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " label "
                                    << steps[i].label);
    RescoringWeights weights;
    // next starts as the current history, so a rejected step, which must leave next alone, reports
    // the old one. The walk then goes on from there and not from FallbackHistory.
    int32_t next = history;
    EXPECT_EQ(lm->Transition(history, steps[i].label, &weights, &next, 0.25f),
              steps[i].result);
    EXPECT_THAT(weights, ElementsAreArray(steps[i].weights));
    EXPECT_EQ(next, steps[i].next);
    history = next;
  }
}

// --- Padding --------------------------------------------------------------

class PaddingTest : public ::testing::Test {
 protected:
  // Words 1 and 2 lead from 0 to 5; word 3 from 5 to 6; nothing else.
  void SetUp() override {
    auto wrapped = std::make_unique<TableLm>(
        std::map<std::pair<int32_t, int32_t>, TableLm::Arc>{
            {{0, 1}, {1.0f, 5}}, {{0, 2}, {2.0f, 5}}, {{5, 3}, {3.0f, 6}}});
    wrapped_ = wrapped.get();
    lm_ = std::make_unique<PaddingRescoringLm>(std::move(wrapped));
    ASSERT_TRUE(lm_->SetModelName(Named("padded")).ok());
  }

  // The id after the label sequence, from the initial history.
  int32_t After(const std::vector<int32_t>& labels) {
    int32_t history = lm_->InitialHistory();
    for (int32_t label : labels) {
      RescoringWeights weights;
      // history goes in by value, so the same variable can take the output. The padding LM returns
      // true even where the wrapped LM has no path, so a word without an entry does not end the
      // sequence.
      EXPECT_TRUE(lm_->Transition(history, label, &weights, &history, 0));
    }
    return history;
  }

  TableLm* wrapped_;
  std::unique_ptr<PaddingRescoringLm> lm_;
};

TEST_F(PaddingTest, InitPreparesTheWrappedLmAndTheTable) {
  EXPECT_EQ(wrapped_->inits, 1);
  EXPECT_EQ(wrapped_->model_name(), "padded");
  EXPECT_EQ(lm_->model_name(), "padded");
  EXPECT_FALSE(lm_->IsPartial());
  EXPECT_TRUE(wrapped_->IsPartial());
  EXPECT_EQ(lm_->InitialHistory(), PaddingRescoringLm::kPaddingInitialState);
  EXPECT_EQ(lm_->history_state_mapping().size(), 1);
  // Id 0 is the initial entry: digest 0 paired with the wrapped LM's initial history 0.
  EXPECT_EQ(lm_->history_state_mapping().Get(0), std::make_pair(0, 0));
  EXPECT_THAT(lm_->ModelNames(), ElementsAre("padded"));
}

TEST_F(PaddingTest, WrappedInitFailureIsReturned) {
  auto wrapped = std::make_unique<TableLm>(
      std::map<std::pair<int32_t, int32_t>, TableLm::Arc>{});
  wrapped->init_status = speech::Status(INITIALIZATION_ERROR, "bad model");
  PaddingRescoringLm lm(std::move(wrapped));
  speech::Status status = lm.SetModelName(Named("x"));
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(), "bad model");
}

TEST_F(PaddingTest, FailedWordGetsNoValueAndContinuesFromFallback) {
  RescoringWeights weights;
  int32_t next = -1;
  // Word 9 has no path from the initial history.
  EXPECT_TRUE(lm_->Transition(0, 9, &weights, &next, 0));
  EXPECT_THAT(weights, ElementsAre(kNoWeight));
  // The digest still takes in the failed word, 9 ^ (0 << 1) = 9, while the wrapped side restarts
  // from fallback history 1.
  EXPECT_EQ(lm_->history_state_mapping().Get(next),
            std::make_pair(9, wrapped_->fallback));
  EXPECT_EQ(lm_->BaseHistory(next), wrapped_->fallback);
}

TEST_F(PaddingTest, HistoriesKeepWordSequencesApart) {
  // 1 and 2 reach the same wrapped history 5, with different digests.
  const int32_t after1 = After({1});
  const int32_t after2 = After({2});
  EXPECT_NE(after1, after2);
  EXPECT_EQ(lm_->BaseHistory(after1), 5);
  EXPECT_EQ(lm_->BaseHistory(after2), 5);
  // Repeating a sequence from the initial history gives the same ids.
  const int32_t after13 = After({1, 3});
  EXPECT_EQ(After({1}), after1);
  EXPECT_EQ(After({1, 3}), after13);
  // The digest is 3 ^ 2 = 1, and the wrapped LM went from 0 to 5 to 6.
  EXPECT_EQ(lm_->history_state_mapping().Get(after13),
            std::make_pair(3 ^ (1 << 1), 6));
}

TEST_F(PaddingTest, BaseHistoryOfUnknownIdIsTheFallback) {
  // SetUp leaves one entry in the table, so id 1 is just past its end, 100 is far past it and -1
  // lies before its start.
  for (int32_t id : {1, 100, -1}) {
    EXPECT_EQ(lm_->BaseHistory(id), wrapped_->fallback) << id;
  }
  EXPECT_EQ(lm_->BaseHistory(0), wrapped_->initial);
}

TEST_F(PaddingTest, ResetRebuildsTheTable) {
  After({1, 3});
  ASSERT_GT(lm_->history_state_mapping().size(), 1);
  lm_->Reset();
  EXPECT_EQ(wrapped_->resets, 1);
  EXPECT_EQ(lm_->history_state_mapping().size(), 1);
  // A padding LM that was never initialised gets its table from Reset.
  PaddingRescoringLm fresh(std::make_unique<TableLm>(
      std::map<std::pair<int32_t, int32_t>, TableLm::Arc>{{{0, 1}, {1, 5}}}));
  EXPECT_EQ(fresh.history_state_mapping().size(), 0);
  fresh.Reset();
  RescoringWeights weights;
  int32_t next = -1;
  EXPECT_TRUE(fresh.Transition(0, 1, &weights, &next, 0));
  // Id 0 is taken by the initial entry that Reset made, so the first word gets id 1.
  EXPECT_EQ(next, 1);
}

// The digest is 32 bits of shift-and-XOR: (1, 3) and (3, 7) both give
// 3 ^ (1 << 1) = 7 ^ (3 << 1) = 1, so where the wrapped histories agree they
// share an id.
TEST(PaddingDigestTest, CollidingSequencesShareAnId) {
  auto wrapped = std::make_unique<TableLm>(
      std::map<std::pair<int32_t, int32_t>, TableLm::Arc>{});
  wrapped->take_all = true;
  wrapped->any_next = 8;  // every word leads to history 8
  PaddingRescoringLm lm(std::move(wrapped));
  ASSERT_TRUE(lm.SetModelName(Named("x")).ok());
  auto after = [&lm](std::vector<int32_t> labels) {
    int32_t history = lm.InitialHistory();
    RescoringWeights weights;
    for (int32_t label : labels) lm.Transition(history, label, &weights, &history, 0);
    return history;
  };
  EXPECT_EQ(after({1, 3}), after({3, 7}));
  // 4 ^ (1 << 1) = 6 differs from 1, so this sequence gets its own id although its wrapped history
  // is 8 as well.
  EXPECT_NE(after({1, 3}), after({1, 4}));
  EXPECT_EQ(lm.history_state_mapping().Get(after({1, 3})), std::make_pair(1, 8));
}

TEST_F(PaddingTest, OtherSlotsForward) {
  wrapped_->num_lms = 2;
  EXPECT_EQ(lm_->NumLms(), 2);
  EXPECT_EQ(lm_->FallbackHistory(), wrapped_->fallback);
  std::vector<int32_t> labels;
  lm_->CollectNextLabels(5, &labels);
  EXPECT_THAT(labels, ElementsAre(3));
  speech::LabelSet label_set;
  lm_->SetLabelSet(&label_set);
  EXPECT_EQ(wrapped_->label_set(), &label_set);
  EXPECT_EQ(lm_->label_set(), nullptr);
  // The empty label set sits in the wrapped LM, which therefore answers 2. The decorator's own
  // label set is null and would have given 0.
  EXPECT_EQ(lm_->LabelStatus(3), 2);
}

// An LM that matches every lattice.
class MatchingLm : public TableLm {
 public:
  MatchingLm() : TableLm({}) {}
  bool SupportsFstMatch() const override { return true; }
  bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>&) override { return true; }
};

// Holds where the forwarding definitions of the two lattice methods are linked; the phone
// library's definitions answer false.
TEST(DecoratorTest, LatticeMatchingIsForwarded) {
  PaddingRescoringLm lm(std::make_unique<MatchingLm>());
  EXPECT_TRUE(lm.SupportsFstMatch());
  EXPECT_TRUE(lm.MatchesFst(nlp_fst::VectorFst<nlp_fst::StdLatticeArc>()));
}

// --- Replace --------------------------------------------------------------

constexpr int32_t kRef = 10, kStart = 20, kStop = 21, kInner = 30, kWord = 4;
// Bit 31 is the sign bit of int32_t, so a marked history such as 3 | kBit is negative.
constexpr int32_t kBit = int32_t(ReplaceRescoringLm::kReplaceStateBit);

// 0 --kRef/1.5--> 3 --kWord/2--> 6; 0 --kWord/0.5--> 7; 7 --kStop/4--> 0.
std::unique_ptr<TableLm> ReplaceBase() {
  return std::make_unique<TableLm>(
      std::map<std::pair<int32_t, int32_t>, TableLm::Arc>{
          {{0, kRef}, {1.5f, 3}},
          {{3, kWord}, {2.0f, 6}},
          {{0, kWord}, {0.5f, 7}},
          {{7, kStop}, {4.0f, 0}}});
}

// kStart is looked up as kRef, whose arc from 0 costs 1.5 and leads to 3, so next is 3 with the
// bit set. Until the stop word the history stays there and labels get kNoWeight, even kWord, which
// has an arc from 3, and a second kStart, which does not nest. kStop clears the bit, and kWord
// then costs 2.0 from 3. In the last case history 7 has no kRef arc, so the start word fails and
// next stays 7 without the bit.
TEST(ReplaceTest, ClassInstanceIsScoredAsItsReference) {
  struct Case {
    const char* name;
    int num_lms;
    std::vector<Step> steps;
  };
  const float n = kNoWeight;
  const std::vector<Case> cases = {
      {"start, inner, stop, then after the reference",
       1,
       {{kStart, true, {1.5f}, 3 | kBit},
        {kInner, true, {n}, 3 | kBit},
        {kWord, true, {n}, 3 | kBit},
        {kStart, true, {n}, 3 | kBit},
        {kStop, true, {n}, 3},
        {kWord, true, {2.0f}, 6}}},
      {"start directly followed by stop",
       1,
       {{kStart, true, {1.5f}, 3 | kBit}, {kStop, true, {n}, 3}}},
      {"markers for every model of the wrapped LM",
       2,
       {{kStart, true, {1.5f, 1.5f}, 3 | kBit},
        {kInner, true, {n, n}, 3 | kBit},
        {kStop, true, {n, n}, 3}}},
      {"a stop word outside an instance is an ordinary word",
       1,
       {{kWord, true, {0.5f}, 7}, {kStop, true, {4.0f}, 0}}},
      {"a reference without a path does not open an instance",
       1,
       {{kWord, true, {0.5f}, 7}, {kStart, false, {n}, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = ReplaceBase();
    base->num_lms = c.num_lms;
    TableLm* wrapped = base.get();
    ReplaceRescoringLm lm(std::move(base));
    lm.AddNonTerminal(kRef, kStart, kStop);
    ASSERT_TRUE(lm.SetModelName(Named("replace")).ok());
    EXPECT_EQ(wrapped->inits, 1);
    Walk(&lm, c.steps);
  }
}

TEST(ReplaceTest, WithoutTuplesBehavesLikeTheWrappedLm) {
  const float n = kNoWeight;
  const std::vector<Step> steps = {{kStart, false, {n}, 0},
                                   {kRef, true, {1.5f}, 3},
                                   {kWord, true, {2.0f}, 6}};
  ReplaceRescoringLm lm(ReplaceBase());
  // With no tuple added, kStart is an ordinary label without an arc from 0 and fails, while kRef
  // is scored under its own label.
  Walk(&lm, steps);
  // Even histories with bit 31 set go to the wrapped LM unchanged.
  auto base = ReplaceBase();
  base->take_all = true;
  base->any_next = kBit | 2;
  TableLm* wrapped = base.get();
  ReplaceRescoringLm bits(std::move(base));
  RescoringWeights weights;
  int32_t next = 0;
  // The table has no entry for this history, so take_all answers and leads to any_next, whose
  // marker bit must come back untouched.
  EXPECT_TRUE(bits.Transition(kBit | 5, kStop, &weights, &next, 0));
  EXPECT_EQ(next, kBit | 2);
  EXPECT_THAT(wrapped->seen_labels, ElementsAre(kStop));
}

TEST(ReplaceTest, FirstMappingOfAStartLabelWinsAndBothStopsClose) {
  const float n = kNoWeight;
  for (int32_t stop : {kStop, 22}) {
    SCOPED_TRACE(stop);
    auto base = ReplaceBase();
    TableLm* wrapped = base.get();
    ReplaceRescoringLm lm(std::move(base));
    lm.AddNonTerminal(kRef, kStart, kStop);
    lm.AddNonTerminal(kWord, kStart, 22);
    // kRef costs 1.5 and leads to 3, whereas kWord would cost 0.5 and lead to 7, so the first step
    // shows which mapping was used.
    Walk(&lm, {{kStart, true, {1.5f}, 3 | kBit}, {stop, true, {n}, 3}});
    // The decorator answers the stop word itself, so the wrapped LM saw one label.
    EXPECT_THAT(wrapped->seen_labels, ElementsAre(kRef));
  }
  ReplaceRescoringLm lm(ReplaceBase());
  lm.AddNonTerminal(kRef, kStart, kStop);
  lm.AddNonTerminal(kWord, kStart, 22);
  EXPECT_THAT(lm.open_labels().labels(), ElementsAre(kStart));
  EXPECT_THAT(lm.close_labels().labels(), ElementsAre(kStop, 22));
  EXPECT_EQ(lm.close_labels().min(), kStop);
  EXPECT_EQ(lm.close_labels().max(), 22);
}

TEST(ReplaceTest, CollectsNoLabelsInsideAnInstance) {
  ReplaceRescoringLm lm(ReplaceBase());
  lm.AddNonTerminal(kRef, kStart, kStop);
  std::vector<int32_t> labels;
  lm.CollectNextLabels(3 | kBit, &labels);
  EXPECT_THAT(labels, IsEmpty());
  lm.CollectNextLabels(3, &labels);
  // labels was still empty after the first call, so the single kWord comes from the unmarked
  // history 3.
  EXPECT_THAT(labels, ElementsAre(kWord));
  // BaseHistory is the identity here, so the marker bit stays in the result.
  EXPECT_EQ(lm.BaseHistory(3 | kBit), 3 | kBit);
}

// A registered tuple gives the bit a meaning, whereas without tuples such a history passes
// through, as tested above. kInner is an ordinary label outside an instance, and take_all sends it
// to kBit | 1. The decorator must refuse that value, since it could not be told from an open
// instance at history 1.
TEST(ReplaceDeathTest, WrappedHistoryWithTheReplaceBit) {
  auto base = ReplaceBase();
  base->take_all = true;
  base->any_next = kBit | 1;
  ReplaceRescoringLm lm(std::move(base));
  lm.AddNonTerminal(kRef, kStart, kStop);
  RescoringWeights weights;
  int32_t next = 0;
  EXPECT_DEATH(lm.Transition(0, kInner, &weights, &next, 0),
               "RescoringLm instantiation cannot use history status bits.");
}

}  // namespace
}  // namespace speech_decoder
