/*
 * Checks LM influence on a label model with a hand-built LM of three states and a fixed cost
 * table, so that expected prices are plain sums of a model cost and an arc weight. Two label
 * models serve the tests: a tree-shaped one with pruning limits, and one with a single state,
 * where pairs can differ in the LM state alone. The fixture's Start builds the influenced model,
 * creates its pair space and takes it through Init, Reset and StartFrame. Most tests then expand
 * from InitialState and inspect the resulting pair; others drive an InfluenceModel directly.
 */
#include "speech/decoder2/contrib/dual/influence_model.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/influenced_stateful_model.h"
#include "speech/decoder2/contrib/dual/kefo/tree_state_space.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/rescoring/fst_rescoring_lm.h"
#include "speech/decoder2/rescoring/testing/scripted_rescoring_lm.h"

namespace speech_decoder {
namespace {

using nlp_fst::StdArc;
using ::testing::Pointwise;
using ::testing::FloatEq;

// The labels index kModelCosts, whose entry 0 is the blank, so these values and the order of that
// table must change together.
constexpr int kA = 1, kB = 2, kC = 3, kD = 4;
constexpr float kBlank = 1e20f;  // the blank's cost in GetCosts

// LM: 0: a/-3 -> 1, b/1 -> 2, c/-0.5 -> 0; 1: b/0.5 -> 2; 2: no arcs.
// d has no arc anywhere.
std::unique_ptr<nlp_fst::StdVectorFst> LmFst() {
  auto fst = std::make_unique<nlp_fst::StdVectorFst>();
  for (int i = 0; i < 3; ++i) fst->AddState();
  fst->SetStart(0);
  fst->AddArc(0, StdArc(kA, kA, -3.0f, 1));
  fst->AddArc(0, StdArc(kB, kB, 1.0f, 2));
  fst->AddArc(0, StdArc(kC, kC, -0.5f, 0));
  fst->AddArc(1, StdArc(kB, kB, 0.5f, 2));
  return fst;
}

// Components over an FstRescoringLm whose weights add to the model cost.
std::unique_ptr<RescoringComponents> Components(const nlp_fst::StdVectorFst* fst) {
  auto lm = std::make_unique<FstRescoringLm>(fst);
  // EXPECT, since ASSERT returns from the function without a value and so does not compile in one
  // that returns a pointer.
  EXPECT_TRUE(lm->SetModelName(RescoringLmParams()).ok());
  return std::make_unique<RescoringComponents>(std::move(lm),
                                               std::make_unique<testing::AddingCombiner>());
}

// Model costs of every state and frame: blank, a, b, c, d.
const std::vector<float> kModelCosts = {5.0f, 4.0f, 1.0f, 2.0f, 3.0f};

// The tree-shaped RNN-T state space over fixed costs, with its thresholds.
class TableRnntStateSpace : public BasicRnntStateSpace<KefoRnntState> {
 public:
  TableRnntStateSpace() : BasicRnntStateSpace(0, 1.0f) {}
  // Hands the two limits from the search parameters to the base class, which is how a test case
  // makes this model prune.
  bool Init(const FstSearchParams& params, speech::ScoreCacheInterface*) override {
    const DualSearchParams& dual = params.GetExtension(DualSearchParams::id);
    max_model_cost_ = dual.max_model_cost();
    max_relative_expansion_cost_ = dual.max_relative_expansion_cost();
    return true;
  }
  void StartFrame(int, const void*) override { ClearJointCosts(); }

 protected:
  void ComputeInitialPrediction(KefoRnntState* state) override { Predict(state); }
  void ComputePrediction(const void*, KefoRnntState* state) override { Predict(state); }
  // Costs are the same in every state, so only the LM state can change a label's price. best_label
  // stays b even when the LM raises b from 1 to 2; the relative limit is measured from that raw 1.
  void ComputeJoint(KefoRnntState* state) override {
    state->joint_costs = kModelCosts;
    state->best_label = kB;  // the smallest raw cost
  }

 private:
  // The one-byte block only gives the state a non-null decoder state. Nothing here writes or reads
  // it, as ComputeJoint takes its costs from the table.
  static void Predict(KefoRnntState* state) { state->decoder_state.reset(std::malloc(1)); }
};

// A model with one state (every label leads back to it), counting its work
// or not.
class OneStateSpace : public ModelStateSpace {
 public:
  explicit OneStateSpace(int work) : work_(work) {}
  bool Init(const FstSearchParams&, speech::ScoreCacheInterface*) override { return true; }
  void Reset() override {}
  int InitialState() override { return 0; }
  void StartFrame(int, const void*) override {}
  // The label indexes the table directly and must be 0 to 4. The extra cost is left unwritten here
  // and in the other methods, so a test that reads it sees what the pair put there.
  bool Expand(int state, int label, int* next_state, float* cost, float* extra) override {
    if (next_state != nullptr) *next_state = 0;
    *cost = kModelCosts[label];
    return true;
  }
  // Needs a record, as the price comes from it: a costs 4 - 3 = 1 from LM state 0, while d has no
  // arc and keeps its 3.
  bool ExpandInfluenced(int state, int label, InfluenceRecord* influence, int* next_state,
                        float* cost, float* extra) override {
    if (next_state != nullptr) *next_state = 0;
    *cost = influence->NewPrice(label, kModelCosts[label]);
    return true;
  }
  bool Loop(int state, int* next_state, float* cost, float* extra) override {
    if (next_state != nullptr) *next_state = 0;
    *cost = kModelCosts[0];
    return true;
  }
  bool GetCosts(int, std::vector<float>* costs) override { return false; }
  float CombineCosts(float a, float b) override { return a + b; }
  void MarkActive(int) override {}
  void CollectGarbage() override {}
  // Returns the number given at construction, whatever was expanded, so a test knows exactly what
  // the model adds to the pair's count.
  int WorkCount() override { return work_; }

 private:
  int work_;
};

// Creates a new state space on each call; the caller owns it and wraps it in a unique_ptr.
template <typename Space>
class ModelOf : public StatefulModel {
 public:
  explicit ModelOf(int work = -1) : work_(work) {}
  ModelStateSpace* CreateStateSpace() override {
    // This has to be if constexpr: OneStateSpace has no default constructor, so the other branch
    // must not be instantiated for it.
    if constexpr (std::is_same_v<Space, OneStateSpace>) {
      return new OneStateSpace(work_);
    } else {
      return new Space();
    }
  }

 private:
  int work_;
};

// Zero influenced labels means no cap on how many are re-priced. The default relative limit of
// 1e20 is far above the costs in the table, so it prunes nothing unless a case sets it.
FstSearchParams SearchParams(int max_influenced_labels, float max_model_cost,
                             int histogram_buckets = 10,
                             float max_relative_expansion_cost = 1e20f) {
  FstSearchParams params;
  params.set_histogram_buckets(histogram_buckets);
  DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
  dual->set_max_influenced_labels(max_influenced_labels);
  dual->set_max_model_cost(max_model_cost);
  dual->set_max_relative_expansion_cost(max_relative_expansion_cost);
  return params;
}

using Pair = std::pair<int, int>;
using PairSpace = PairModelStateSpace<ModelStateSpace, InfluenceModel>;

class InfluenceTest : public ::testing::Test {
 protected:
  // A started state space of an influenced model over Space.
  template <typename Space>
  std::unique_ptr<PairSpace> Start(const FstSearchParams& params, int work = -1) {
    // The model is kept in the fixture so that it outlives the returned space. Another Start
    // replaces it, so a space from an earlier call should be gone by then; the loops scope each
    // space to one pass.
    model_ = std::make_unique<InfluencedStatefulModel>(std::make_unique<ModelOf<Space>>(work),
                                                       Components(fst_.get()));
    // The cast is unchecked: it relies on InfluencedStatefulModel creating exactly the pair type
    // that PairSpace names.
    std::unique_ptr<PairSpace> space(static_cast<PairSpace*>(model_->CreateStateSpace()));
    EXPECT_TRUE(space->Init(params, nullptr));
    space->Reset();
    space->StartFrame(0, nullptr);
    return space;
  }

  // Declared before model_ and therefore destroyed after it, because the LM inside the model was
  // given a raw pointer to this FST.
  std::unique_ptr<nlp_fst::StdVectorFst> fst_ = LmFst();
  std::unique_ptr<InfluencedStatefulModel> model_;
};

// A histogram is needed only when the number of influenced labels is capped, so zero buckets and a
// zero range pass with a cap of 0 and fail with a cap of 2. In the last case 1e-44 split into
// 1000000 buckets gives a width of about 1e-50, below the smallest positive float, which rounds to
// 0.
TEST_F(InfluenceTest, InitRefusesMissingComponentsAndHistogramsWithoutBuckets) {
  struct Case {
    const char* name;
    FstSearchParams params;
    bool with_components;
    bool with_combiner;
    bool ok;
  } cases[] = {
      {"valid", SearchParams(2, 10), true, true, true},
      {"no histogram needed", SearchParams(0, 0, 0), true, true, true},
      {"no components", SearchParams(0, 10), false, false, false},
      {"no combiner", SearchParams(0, 10), true, false, false},
      {"zero cost range", SearchParams(2, 0), true, true, false},
      {"negative cost range", SearchParams(2, -1), true, true, false},
      {"no buckets", SearchParams(2, 10, 0), true, true, false},
      {"negative buckets", SearchParams(2, 10, -4), true, true, false},
      {"buckets smaller than a float", SearchParams(1, 1e-44f, 1000000), true, true, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RescoringComponents> components;
    if (c.with_components) {
      components = Components(fst_.get());
      // Leaves components that exist but are incomplete, so Init has to refuse them through
      // IsValid and not through its null check.
      if (!c.with_combiner) components->set_weight_combiner(nullptr);
    }
    InfluencedStatefulModel model(std::make_unique<ModelOf<OneStateSpace>>(),
                                  std::move(components));
    // Creating the space must work even with null components; the refusal shows only in the result
    // of Init.
    std::unique_ptr<ModelStateSpace> space(model.CreateStateSpace());
    EXPECT_EQ(space->Init(c.params, nullptr), c.ok);
  }
}

TEST_F(InfluenceTest, GetCostsRepricesTheBestLabels) {
  struct Case {
    int max_influenced_labels;
    std::vector<float> costs;  // blank, a, b, c, d
  } cases[] = {
      // Every label below 1e20; d has no LM arc and keeps its cost.
      {0, {kBlank, 1.0f, 2.0f, 1.5f, 3.0f}},
      // Histogram threshold 3 (b, c below it): a would gain but is not among
      // them.
      {2, {kBlank, 4.0f, 2.0f, 1.5f, 3.0f}},
      // Threshold 2: b alone.
      {1, {kBlank, 4.0f, 2.0f, 2.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_influenced_labels);
    // With the default 10 buckets over a range of 10, each bucket is 1 wide. That fits the
    // thresholds above: b at 1 lies below 2, and c at 2 lies below 3.
    auto space = Start<TableRnntStateSpace>(SearchParams(c.max_influenced_labels, 10));
    std::vector<float> costs;
    ASSERT_TRUE(space->GetCosts(space->InitialState(), &costs));
    EXPECT_THAT(costs, Pointwise(FloatEq(), c.costs));
  }
}

// Admission is decided on the price after influence. For the relative cases the limit is 1 + 0.6 =
// 1.6, so a at 4 - 3 = 1 and c at 2 - 0.5 = 1.5 pass, while b at 1 + 1 = 2 fails although it is
// the best raw label. Counted from b's new price the limit would be 2.6 and b would pass.
TEST_F(InfluenceTest, ExpandRepricesBeforeTheModelThresholds) {
  struct Case {
    const char* name;
    FstSearchParams params;
    int label;
    bool admitted;
    float cost;
    int lm_state;  // of the next pair
  } cases[] = {
      // Model cost 4 is above the limit 3.5; the LM bonus of 3 admits it.
      {"bonus admits", SearchParams(0, 3.5f), kA, true, 1.0f, 1},
      {"penalty", SearchParams(0, 3.5f), kB, true, 2.0f, 2},
      {"to the same LM state", SearchParams(0, 3.5f), kC, true, 1.5f, 0},
      // No LM arc: the model's cost and the LM's start state.
      {"no transition", SearchParams(0, 3.5f), kD, true, 3.0f, 0},
      // The relative limit counts from the raw best cost (b: 1), not from
      // its re-priced cost (2).
      {"relative: a", SearchParams(0, 10, 10, 0.6f), kA, true, 1.0f, 1},
      {"relative: c", SearchParams(0, 10, 10, 0.6f), kC, true, 1.5f, 0},
      {"relative: b", SearchParams(0, 10, 10, 0.6f), kB, false, 2.0f, -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = Start<TableRnntStateSpace>(c.params);
    int next = -1;
    float cost = 0, extra = 0;
    EXPECT_EQ(space->Expand(space->InitialState(), c.label, &next, &cost, &extra), c.admitted);
    // The cost is checked for a refused label too: the caller still gets the re-priced value.
    EXPECT_FLOAT_EQ(cost, c.cost);
    // A refused expansion gives no next pair to look up, which is why the b case lists -1 as its
    // LM state.
    if (c.admitted) {
      EXPECT_EQ(space->pair(next).second, c.lm_state);
      // Each label leads to a new node of the tree, so the model state changes even for c, which
      // stays in LM state 0.
      EXPECT_NE(space->pair(next).first, space->pair(space->InitialState()).first);
    }
  }
  // Without the influence the model prunes a.
  TableRnntStateSpace bare;
  ASSERT_TRUE(bare.Init(SearchParams(0, 3.5f), nullptr));
  bare.Reset();
  float cost = 0;
  EXPECT_FALSE(bare.Expand(bare.InitialState(), kA, nullptr, &cost, nullptr));
}

// The two pairs counted at the end are the initial one and after_a. Passing a null next state must
// still give the right cost and verdict.
TEST_F(InfluenceTest, ExpandFromALaterLmStateAndWithoutNextState) {
  auto space = Start<TableRnntStateSpace>(SearchParams(0, 3.5f));
  int after_a = -1;
  float cost = 0;
  ASSERT_TRUE(space->Expand(space->InitialState(), kA, &after_a, &cost, nullptr));
  // LM state 1 has b at 0.5 and no a: a is the model's 4 again, over the limit.
  EXPECT_TRUE(space->Expand(after_a, kB, nullptr, &cost, nullptr));
  EXPECT_FLOAT_EQ(cost, 1.5f);
  EXPECT_FALSE(space->Expand(after_a, kA, nullptr, &cost, nullptr));
  // Neither asked for a next state: no pair was added.
  EXPECT_EQ(space->num_pairs(), 2);
}

TEST_F(InfluenceTest, NegativeLabelsCostTheLmAloneAndResetTheModelState) {
  auto space = Start<OneStateSpace>(SearchParams(0, 10));
  int next = -1;
  // Both start at 1 so that the zeros below prove they were written. The label -7 is no index into
  // the cost table, and the LM has no arc for it, so the price is 0 and the LM goes back to its
  // start state.
  float cost = 1, extra = 1;
  EXPECT_TRUE(space->Expand(space->InitialState(), -7, &next, &cost, &extra));
  EXPECT_EQ(cost, 0.0f);
  EXPECT_EQ(extra, 0.0f);
  EXPECT_EQ(space->pair(next), Pair(0, 0));
}

TEST_F(InfluenceTest, LoopKeepsTheLmState) {
  auto space = Start<TableRnntStateSpace>(SearchParams(0, 10));
  int after_a = -1;
  float cost = 0;
  ASSERT_TRUE(space->Expand(space->InitialState(), kA, &after_a, &cost, nullptr));
  int looped = -1;
  // Looping leaves both halves of the pair unchanged, so the existing id is found again.
  // InfluenceModel::Loop adds 0 to the blank's 5.
  ASSERT_TRUE(space->Loop(after_a, &looped, &cost, nullptr));
  EXPECT_EQ(looped, after_a);
  EXPECT_EQ(space->pair(looped).second, 1);
  EXPECT_FLOAT_EQ(cost, 5.0f);  // the blank is not influenced
}

TEST_F(InfluenceTest, PairsDifferingInTheLmStateAreDistinctAndIdsOnlyGrow) {
  auto space = Start<OneStateSpace>(SearchParams(0, 10));
  const int initial = space->InitialState();
  int a = -1, b = -1, c = -1;
  float cost = 0;
  ASSERT_TRUE(space->Expand(initial, kA, &a, &cost, nullptr));
  ASSERT_TRUE(space->Expand(initial, kB, &b, &cost, nullptr));
  ASSERT_TRUE(space->Expand(initial, kC, &c, &cost, nullptr));
  EXPECT_EQ(space->pair(a), Pair(0, 1));
  EXPECT_EQ(space->pair(b), Pair(0, 2));
  EXPECT_NE(a, b);
  EXPECT_EQ(c, initial);  // c leads back to LM state 0
  // Nothing marked: the records go, the pairs stay until Reset.
  space->CollectGarbage();
  int again = -1;
  // Expanding again builds a new record for LM state 0, but the pair (0, 2) is still known and
  // keeps its id. An id held by the search thus stays valid across a collection.
  ASSERT_TRUE(space->Expand(initial, kB, &again, &cost, nullptr));
  EXPECT_EQ(again, b);
  // The three are (0, 0), (0, 1) and (0, 2); expanding c and repeating b added none.
  EXPECT_EQ(space->num_pairs(), 3);
  space->Reset();
  EXPECT_EQ(space->num_pairs(), 0);
  EXPECT_EQ(space->InitialState(), 0);
}

TEST_F(InfluenceTest, WorkCount) {
  for (int work : {-1, 7}) {
    SCOPED_TRACE(work);
    auto space = Start<OneStateSpace>(SearchParams(0, 10), work);
    int next = -1;
    float cost = 0;
    ASSERT_TRUE(space->Expand(space->InitialState(), kA, &next, &cost, nullptr));
    // The state is passed by value, so next can be input and output at once. The walk ends in LM
    // state 2, which was reached but not expanded and so has no record. With a model count of 7
    // the total is 7 + 2 = 9, while a model count of -1 is passed on as it is.
    ASSERT_TRUE(space->Expand(next, kB, &next, &cost, nullptr));
    // Two LM records (states 0 and 1).
    EXPECT_EQ(space->WorkCount(), work == -1 ? -1 : work + 2);
  }
}

TEST_F(InfluenceTest, CollectGarbageFreesEveryUnmarkedRecord) {
  // Declared before the model, which does not own the components and must be destroyed first.
  auto components = Components(fst_.get());
  InfluenceModel model(components.get());
  ASSERT_TRUE(model.Init(FstSearchParams(), nullptr));
  model.Reset();
  for (int state : {0, 1, 2}) model.GetRecord(state);
  model.MarkActive(1);
  model.MarkActive(5);  // not cached: nothing to keep
  model.CollectGarbage();
  EXPECT_FALSE(model.HasRecord(0));
  EXPECT_TRUE(model.HasRecord(1));
  EXPECT_FALSE(model.HasRecord(2));
  EXPECT_FALSE(model.HasRecord(5));
  // The mark is spent.
  model.CollectGarbage();
  EXPECT_EQ(model.WorkCount(), 0);

  // Through a pair, both parts are marked.
  auto space = Start<OneStateSpace>(SearchParams(0, 10));
  int after_a = -1, after_b = -1;
  float cost = 0;
  ASSERT_TRUE(space->Expand(space->InitialState(), kA, &after_a, &cost, nullptr));
  ASSERT_TRUE(space->Expand(after_a, kB, &after_b, &cost, nullptr));
  // after_a is the pair (0, 1). Marking it keeps record 1, made by the second Expand, while record
  // 0, made by the first, is unmarked and goes.
  space->MarkActive(after_a);
  space->CollectGarbage();
  EXPECT_TRUE(space->second()->HasRecord(1));
  EXPECT_FALSE(space->second()->HasRecord(0));
}

TEST_F(InfluenceTest, InfluenceModelAsAStateSpace) {
  auto components = Components(fst_.get());
  InfluenceModel model(components.get());
  ASSERT_TRUE(model.Init(FstSearchParams(), nullptr));
  model.Reset();
  EXPECT_EQ(model.InitialState(), 0);
  struct Case {
    int state, label;
    float cost;
    int next;
  } cases[] = {
      {0, kA, -3.0f, 1}, {0, kB, 1.0f, 2}, {1, kB, 0.5f, 2},
      // No transition: no weight, back to the start state.
      {1, kA, 0.0f, 0}, {2, kD, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.state, c.label}));
    int next = -1;
    // Starting at 9 shows that a failed transition writes its zero cost and does not merely leave
    // the arguments alone.
    float cost = 9, extra = 9;
    EXPECT_TRUE(model.Expand(c.state, c.label, &next, &cost, &extra));
    EXPECT_FLOAT_EQ(cost, c.cost);
    EXPECT_FLOAT_EQ(extra, c.cost);
    EXPECT_EQ(next, c.next);
  }
  int next = -1;
  float cost = 9, extra = 9;
  EXPECT_TRUE(model.Loop(2, &next, &cost, &extra));
  EXPECT_EQ(next, 2);
  EXPECT_EQ(cost, 0.0f);
  std::vector<float> costs;
  EXPECT_FALSE(model.GetCosts(0, &costs));
  // Unlike OneStateSpace, which adds the two costs, this model keeps the smaller one.
  EXPECT_EQ(model.CombineCosts(1.0f, 2.0f), 1.0f);
  // The cases expanded from LM states 0, 1 and 2, one record each; Loop and GetCosts create none.
  EXPECT_EQ(model.WorkCount(), 3);
  model.Reset();
  EXPECT_EQ(model.WorkCount(), 0);
}

}  // namespace
}  // namespace speech_decoder
