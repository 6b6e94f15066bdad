/*
 * Tests the combined rescoring LM against small stub components whose costs and histories can be
 * worked out by hand. Build hands the stubs over to a MultipleRescoringLm and keeps raw pointers
 * to them, so a test can flip a stub's flags or read its counters while the combined LM owns it.
 * The transition tests depend on call order, because tuple ids are given out in order of first
 * appearance and each expected id follows from the calls before it. The remaining tests cover
 * label collection, the flags and the errors reported by SetModelName.
 */
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech_decoder {
namespace {

using ::testing::ElementsAre;

// Knows a fixed set of words; from any history a known word w leads to
// history w with cost w + history / 10.
class WordsLm : public RescoringLm {
 public:
  WordsLm(std::string name, std::set<int32_t> words, int32_t initial,
          int32_t fallback)
      : words_(std::move(words)), initial_(initial), fallback_(fallback) {
    RescoringLmParams params;
    params.set_model_name(std::move(name));
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(SetModelName(params).ok());
  }
  bool IsValid() const override { return valid; }
  bool IsPartial() const override { return partial; }
  bool AugmentsSearch() const override { return augments; }
  bool SupportsFstMatch() const override { return supports_match; }
  bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>&) override { return matches; }
  void Reset() override { ++resets; }
  int32_t InitialHistory() const override { return initial_; }
  int32_t FallbackHistory() const override { return fallback_; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override {
    // Recorded before the word check, so a test can see the base cost arrive even at a component
    // that does not know the label.
    last_base_cost = base_cost;
    if (words_.count(label) == 0) {
      // An unknown word still appends one value. Without the marker, later values would shift and
      // no longer line up with their components.
      weights->push_back(kNoWeight);
      return false;
    }
    // The cost carries both the label and the history the component was asked from: label 2 from
    // history 6 gives 2.6. Dividing by 10.0f avoids integer division, which would drop the history
    // part.
    weights->push_back(label + history / 10.0f);
    *next = label;
    return true;
  }
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override {
    // Appends without looking at what labels already holds, so sorting and removing duplicates is
    // left to the combined LM.
    labels->insert(labels->end(), words_.begin(), words_.end());
  }
  speech::Status Init(const RescoringLmParams&) override {
    return speech::Status::OK();
  }

  bool valid = true;
  bool partial = false;
  bool augments = true;
  bool supports_match = false;
  bool matches = false;
  int resets = 0;
  float last_base_cost = 0;

 private:
  std::set<int32_t> words_;
  int32_t initial_;
  int32_t fallback_;
};

// The pointers in parts are not owned and stay valid only as long as lm lives. Moving a Built is
// fine, since the components themselves stay where they are on the heap.
struct Built {
  std::unique_ptr<MultipleRescoringLm> lm;
  std::vector<WordsLm*> parts;
};

Built Build(std::vector<std::unique_ptr<WordsLm>> parts) {
  Built b;
  std::vector<std::unique_ptr<RescoringLm>> lms;
  for (auto& p : parts) {
    // The raw pointer must be taken before the move, which leaves p null.
    b.parts.push_back(p.get());
    lms.push_back(std::move(p));
  }
  b.lm = std::make_unique<MultipleRescoringLm>(std::move(lms));
  RescoringLmParams params;
  params.set_model_name("multi");
  // SetModelName is also where bad components are reported, as InitErrors shows, so this checks
  // that the combined LM accepted its parts.
  EXPECT_TRUE(b.lm->SetModelName(params).ok());
  return b;
}

// The vocabularies overlap only in 2, so label 1 is known to the first alone and label 3 to the
// second alone. The different fallbacks, 5 and 6, show in a tuple which component fell back.
std::vector<std::unique_ptr<WordsLm>> Two() {
  std::vector<std::unique_ptr<WordsLm>> v;
  v.push_back(std::make_unique<WordsLm>("a", std::set<int32_t>{1, 2}, 0, 5));
  v.push_back(std::make_unique<WordsLm>("b", std::set<int32_t>{2, 3}, 0, 6));
  return v;
}

TEST(MultipleRescoringLmTest, TransitionsBuildTupleIds) {
  Built b = Build(Two());
  MultipleRescoringLm& lm = *b.lm;
  EXPECT_EQ(lm.NumLms(), 2);
  EXPECT_THAT(lm.ModelNames(), ElementsAre("a", "b"));
  EXPECT_EQ(lm.InitialHistory(), 0);   // (0, 0)
  EXPECT_EQ(lm.FallbackHistory(), 1);  // (5, 6)

  // Only the first knows 1: (1, marker); next tuple (1, fallback 6).
  RescoringWeights w;
  int32_t next = -1;
  EXPECT_TRUE(lm.Transition(0, 1, &w, &next, 7.5f));
  EXPECT_THAT(w, ElementsAre(1.0f, kNoWeight));
  EXPECT_EQ(next, 2);
  EXPECT_EQ(b.parts[1]->last_base_cost, 7.5f);

  // From (1, 6) on 2: both know it; (2 + 0.1, 2 + 0.6) -> tuple (2, 2).
  w.clear();
  // next serves as input and output at once. That works because the history is passed by value
  // before next is overwritten.
  EXPECT_TRUE(lm.Transition(next, 2, &w, &next, 0));
  EXPECT_THAT(w, ElementsAre(2.1f, 2.6f));
  EXPECT_EQ(next, 3);

  // The same tuple again gets the same id and no storage.
  w.clear();
  int32_t again = -1;
  EXPECT_TRUE(lm.Transition(3, 2, &w, &again, 0));
  EXPECT_EQ(again, 3);
  // The four tuples are (0, 0), (5, 6), (1, 6) and (2, 2).
  EXPECT_EQ(lm.num_tuples(), 4);

  // Nobody knows 9: false, two markers, next unchanged.
  w.clear();
  next = -1;
  EXPECT_FALSE(lm.Transition(0, 9, &w, &next, 0));
  EXPECT_THAT(w, ElementsAre(kNoWeight, kNoWeight));
  EXPECT_EQ(next, -1);

  // Reset resets the components and restarts the ids.
  lm.Reset();
  EXPECT_EQ(b.parts[0]->resets, 1);
  EXPECT_EQ(b.parts[1]->resets, 1);
  // Only the initial and fallback tuples remain, so ids from before the Reset must not be used any
  // more.
  EXPECT_EQ(lm.num_tuples(), 2);
  w.clear();
  EXPECT_TRUE(lm.Transition(0, 3, &w, &next, 0));
  // Only the second component knows 3, so the tuple is (5, 3). It takes id 2, which meant (1, 6)
  // before the Reset.
  EXPECT_EQ(next, 2);
}

TEST(MultipleRescoringLmTest, ThreeComponentsAppendThreeValues) {
  std::vector<std::unique_ptr<WordsLm>> v = Two();
  v.push_back(std::make_unique<WordsLm>("c", std::set<int32_t>{3}, 0, 0));
  Built b = Build(std::move(v));
  // Label 1 is known to one component, 3 to two and 9 to none; the number of values must not
  // depend on that.
  for (int label : {1, 3, 9}) {
    RescoringWeights w;
    int32_t next;
    b.lm->Transition(0, label, &w, &next, 0);
    EXPECT_EQ(w.size(), 3u) << label;
  }
}

TEST(MultipleRescoringLmTest, EqualStartTuplesShareId) {
  // Both start tuples are (4, 2), which is stored once. The fallback id is therefore not always 1.
  std::vector<std::unique_ptr<WordsLm>> v;
  v.push_back(std::make_unique<WordsLm>("a", std::set<int32_t>{1}, 4, 4));
  v.push_back(std::make_unique<WordsLm>("b", std::set<int32_t>{1}, 2, 2));
  Built b = Build(std::move(v));
  EXPECT_EQ(b.lm->InitialHistory(), 0);
  EXPECT_EQ(b.lm->FallbackHistory(), 0);
}

TEST(MultipleRescoringLmTest, CollectNextLabelsIsTheSortedUnion) {
  Built b = Build(Two());
  // 7 comes only from the caller and must survive, 1 is held by the caller and the first
  // component, and 2 comes from both components.
  std::vector<int32_t> labels = {7, 1};
  b.lm->CollectNextLabels(b.lm->InitialHistory(), &labels);
  EXPECT_THAT(labels, ElementsAre(1, 2, 3, 7));
}

TEST(MultipleRescoringLmTest, FlagsCombineOverComponents) {
  Built b = Build(Two());
  // One valid component is enough, while being partial needs both.
  b.parts[0]->valid = false;
  EXPECT_TRUE(b.lm->IsValid());
  b.parts[1]->valid = false;
  EXPECT_FALSE(b.lm->IsValid());

  b.parts[0]->partial = true;
  EXPECT_FALSE(b.lm->IsPartial());
  b.parts[1]->partial = true;
  EXPECT_TRUE(b.lm->IsPartial());

  // Both stubs augment the search by default, and a single one that does not turns the combined
  // answer to false.
  EXPECT_TRUE(b.lm->AugmentsSearch());
  b.parts[1]->augments = false;
  EXPECT_FALSE(b.lm->AugmentsSearch());
  EXPECT_FALSE(b.lm->SupportsFstMatch());
  b.parts[0]->supports_match = true;
  EXPECT_FALSE(b.lm->SupportsFstMatch());
  b.parts[1]->supports_match = true;
  EXPECT_TRUE(b.lm->SupportsFstMatch());

  // A lattice matches when any component matches it.
  nlp_fst::VectorFst<nlp_fst::StdLatticeArc> lattice;
  // The stubs ignore the lattice, so an empty one will do and only their matches flags decide.
  EXPECT_FALSE(b.lm->MatchesFst(lattice));
  b.parts[1]->matches = true;
  EXPECT_TRUE(b.lm->MatchesFst(lattice));

  // Label sets stay with the combined LM.
  speech::LabelSet set;
  b.lm->SetLabelSet(&set);
  EXPECT_EQ(b.parts[0]->label_set(), nullptr);
  EXPECT_EQ(b.lm->LabelStatus(1), 2);
}

TEST(MultipleRescoringLmTest, InitErrors) {
  // The constructor has no status to return, so an empty component list is reported by
  // SetModelName.
  MultipleRescoringLm none({});
  speech::Status s = none.SetModelName(RescoringLmParams());
  EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(s.Message(), "MultipleRescoringLm with no valid RescoringLms");

  std::vector<std::unique_ptr<RescoringLm>> lms;
  lms.push_back(std::make_unique<WordsLm>("a", std::set<int32_t>{1}, 0, 0));
  // The constructor accepts a null component, and SetModelName then reports it with a message of
  // its own.
  lms.push_back(nullptr);
  MultipleRescoringLm missing(std::move(lms));
  s = missing.SetModelName(RescoringLmParams());
  EXPECT_TRUE(s.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(s.Message(),
               "MultiRescoringLm has LM which did not initialize correctly.");
}

}  // namespace
}  // namespace speech_decoder
