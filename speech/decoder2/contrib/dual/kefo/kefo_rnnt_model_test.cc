#include "speech/decoder2/contrib/dual/kefo/kefo_rnnt_model.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"

namespace speech_decoder {
namespace {

using vesko::testing::FakeInferenceRunner;

constexpr int kLabels = 4;
constexpr int kEncoderWidth = 2;
constexpr int kPredictionWidth = 2;

// Rows of encoder output, served as a pass-through cache serves frames.
class RowCache : public speech::ScoreCacheInterface {
 public:
  explicit RowCache(std::vector<std::vector<float>> rows, bool pass_through = true)
      : rows_(std::move(rows)), pass_through_(pass_through) {}
  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override { return rows_[frame][state]; }
  int32_t NumFramesReady(bool, int32_t) override { return static_cast<int32_t>(rows_.size()); }
  int32_t NumStates() const override { return static_cast<int32_t>(rows_[0].size()); }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(speech::FeatureInterface<float>*) override {}
  int32_t IntegerScoreScale() const override { return 1; }
  bool UsesIntegerScores() const override { return false; }
  bool IsPassThrough() const override { return pass_through_; }
  const float* GetScoreRow(int32_t frame) override {
    return pass_through_ ? rows_[frame].data() : nullptr;
  }

 private:
  std::vector<std::vector<float>> rows_;
  bool pass_through_;
};

KefoRnnFstDecoderParams Params(int sos_id = 0, float cost_scale = 1) {
  KefoRnnFstDecoderParams params;
  params.set_sos_id(sos_id);
  params.set_cost_scale(cost_scale);
  return params;
}

FstSearchParams SearchParams(float max_model_cost, float max_relative) {
  FstSearchParams params;
  DualSearchParams* dual = params.MutableExtension(DualSearchParams::id);
  dual->set_max_model_cost(max_model_cost);
  dual->set_max_relative_expansion_cost(max_relative);
  return params;
}

// A model over fake networks: the prediction is {1 + the label before the
// previous one (read from the state), 1 + the previous label}; the joint's
// logits are `logits` plus the encoder's first value on every label, plus
// the prediction's second value on label 1 (so costs depend on the state).
class ModelTest : public ::testing::Test {
 protected:
  void Build(const KefoRnnFstDecoderParams& params, int encoder_width = kEncoderWidth,
             int aux_width = kPredictionWidth) {
    auto decoder = std::make_unique<FakeInferenceRunner>(kLabels, kPredictionWidth, 4);
    decoder->set_step([](const std::vector<float>& in, const std::vector<float>&,
                         const std::vector<uint8_t>& state, std::vector<float>* out) {
      (*out)[0] = state.back();
      for (int i = 0; i < kLabels; ++i) {
        if (in[i] == 1.0f) (*out)[1] = i + 1;
      }
    });
    auto joint = std::make_unique<FakeInferenceRunner>(encoder_width, kLabels, 0);
    joint->AddAuxInput(kJointLayerName, aux_width);
    joint->set_step([this](const std::vector<float>& in, const std::vector<float>& aux,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
      for (int i = 0; i < kLabels; ++i) (*out)[i] = logits_[i] + in[0];
      (*out)[1] += aux[1];
    });
    decoder_ = decoder.get();
    joint_ = joint.get();
    model_ = std::make_unique<KefoRnntModel>(params, std::move(decoder), std::move(joint));
    space_.reset(model_->CreateStateSpace());
  }

  void Start(const FstSearchParams& search) {
    ASSERT_TRUE(space_->Init(search, &cache_));
    space_->Reset();
    space_->StartFrame(0, nullptr);
  }

  internal::KefoRnntStateSpace* tree() {
    return static_cast<internal::KefoRnntStateSpace*>(space_.get());
  }

  std::vector<float> logits_ = {0.0f, 1.0f, 2.0f, -1.0f};
  RowCache cache_{{{0.0f, 0.0f}, {0.5f, 0.0f}}};
  FakeInferenceRunner* decoder_ = nullptr;
  FakeInferenceRunner* joint_ = nullptr;
  std::unique_ptr<KefoRnntModel> model_;
  std::unique_ptr<ModelStateSpace> space_;
};

TEST_F(ModelTest, RepeatedExpansionIsFreeAndCostsComeFromTheJoint) {
  Build(Params());
  Start(SearchParams(1e20f, 1e20f));
  EXPECT_EQ(model_->decoder_calls(), 1);  // The root's prediction.
  EXPECT_EQ(decoder_->counters().resets, 1);
  int next = -1;
  float cost = -1, extra = 0;
  ASSERT_TRUE(space_->Expand(0, 2, &next, &cost, &extra));
  EXPECT_EQ(next, 1);
  EXPECT_EQ(model_->joint_calls(), 1);
  int again = -1;
  float cost_again = -1;
  ASSERT_TRUE(space_->Expand(0, 2, &again, &cost_again, &extra));
  EXPECT_EQ(again, next);
  EXPECT_EQ(cost_again, cost);
  EXPECT_EQ(extra, 0.0f);
  EXPECT_EQ(model_->decoder_calls(), 1);
  EXPECT_EQ(model_->joint_calls(), 1);
  EXPECT_EQ(space_->WorkCount(), 2);

  // The root's logits: {0, 1 + 1 (previous label 0), 2, -1}.
  std::vector<float> root_costs;
  ASSERT_TRUE(space_->GetCosts(0, &root_costs));
  const double sum = 1 + 2 * std::exp(2.0) + std::exp(-1.0);
  EXPECT_EQ(root_costs[0], 1e20f);
  EXPECT_NEAR(root_costs[1], -(2.0 - std::log(sum)), 1e-5);
  EXPECT_NEAR(cost, -(2.0 - std::log(sum)), 1e-5);
  EXPECT_EQ(tree()->state(0).best_label, 1);  // Tie of labels 1 and 2.

  // The child runs its prediction from the root's saved state: the decoder
  // sees the root's label in its state.
  std::vector<float> child_costs;
  ASSERT_TRUE(space_->GetCosts(next, &child_costs));
  EXPECT_EQ(model_->decoder_calls(), 2);
  EXPECT_EQ(tree()->state(next).decoder_features, (std::vector<float>{1, 3}));
  EXPECT_EQ(space_->WorkCount(), 4);

  // A new frame recomputes costs, never predictions.
  space_->StartFrame(1, nullptr);
  ASSERT_TRUE(space_->GetCosts(next, &child_costs));
  EXPECT_EQ(model_->decoder_calls(), 2);
  EXPECT_EQ(model_->joint_calls(), 3);
}

TEST_F(ModelTest, ThresholdsPruneExpansionsButNotTheBlank) {
  Build(Params());
  // Root costs (from the logits {0, 2, 2, -1}): labels 1 and 2 best, 3
  // worst; the blank's cost as Loop gives it.
  Start(SearchParams(1e20f, 1e20f));
  std::vector<float> c;
  ASSERT_TRUE(space_->GetCosts(0, &c));
  int self = -1;
  float extra = 0;
  ASSERT_TRUE(space_->Loop(0, &self, &c[0], &extra));
  const double sum = 1 + 2 * std::exp(2.0) + std::exp(-1.0);
  EXPECT_NEAR(c[3], std::log(sum) + 1, 1e-5);
  EXPECT_EQ(c[1], c[2]);
  struct Case {
    float max_model_cost, max_relative;
    int label;
    bool expanded;
  } cases[] = {
      {0, 1e20f, 1, false},           // the default absolute limit rejects every positive cost
      {c[1], 1e20f, 1, true},         // the limit itself passes
      {c[1] - 0.01f, 1e20f, 1, false},
      {1e20f, c[3] - c[1], 3, true},  // relative to the best label's cost
      {1e20f, c[3] - c[1] - 0.01f, 3, false},
      {1e20f, 0, 2, true},            // a tie with the best
  };
  for (const Case& k : cases) {
    Start(SearchParams(k.max_model_cost, k.max_relative));
    int next = -1;
    float cost = 0;
    EXPECT_EQ(space_->Expand(0, k.label, &next, &cost, &extra), k.expanded)
        << k.max_model_cost << " " << k.max_relative << " " << k.label;
    EXPECT_NEAR(cost, c[k.label], 1e-5);
    EXPECT_EQ(next, k.expanded ? 1 : -1);
    // The blank is judged against no limit.
    EXPECT_TRUE(space_->Loop(0, &next, &cost, &extra));
    EXPECT_NEAR(cost, c[0], 1e-5);
  }
  // Default search parameters: max_model_cost 0.
  Start(FstSearchParams());
  int next = -1;
  float cost = 0;
  EXPECT_FALSE(space_->Expand(0, 2, &next, &cost, &extra));
  EXPECT_TRUE(space_->Loop(0, &next, &cost, &extra));
  EXPECT_EQ(next, 0);
}

TEST_F(ModelTest, MarkingKeepsAncestorsAndExpansionsOneDeepAndFreedIdsAreReused) {
  Build(Params());
  Start(SearchParams(1e20f, 1e20f));
  int a, b, c, d;
  float cost, extra;
  ASSERT_TRUE(space_->Expand(0, 1, &a, &cost, &extra));   // 1
  ASSERT_TRUE(space_->Expand(a, 2, &b, &cost, &extra));   // 2 (a evaluated)
  ASSERT_TRUE(space_->Expand(0, 3, &c, &cost, &extra));   // 3
  ASSERT_TRUE(space_->Expand(0, 2, &d, &cost, &extra));   // 4
  ASSERT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({1, 2, 3, 4}));
  std::vector<float> costs;
  ASSERT_TRUE(space_->GetCosts(c, &costs));  // c holds its own prediction.
  EXPECT_EQ(model_->decoder_calls(), 3);
  EXPECT_EQ(tree()->num_live_states(), 5);

  // b has no prediction yet: marking it keeps a (self-contained) and stops
  // there; marking d (not evaluated) walks up to the root.
  space_->MarkActive(b);
  space_->MarkActive(d);
  space_->CollectGarbage();
  EXPECT_TRUE(tree()->state(c).IsFreed());
  EXPECT_FALSE(tree()->state(a).IsFreed());
  EXPECT_FALSE(tree()->state(b).IsFreed());
  EXPECT_FALSE(tree()->state(0).IsFreed());
  EXPECT_EQ(tree()->state(0).children.count(3), 0u);
  EXPECT_EQ(tree()->state(0).children.count(1), 1u);
  EXPECT_EQ(tree()->num_live_states(), 4);

  // Marking the root keeps its expansions a and d, not a's expansion b: a
  // record that stays live keeps what it reaches, not all that grew below.
  space_->MarkActive(0);
  space_->CollectGarbage();
  EXPECT_FALSE(tree()->state(a).IsFreed());
  EXPECT_FALSE(tree()->state(d).IsFreed());
  EXPECT_TRUE(tree()->state(b).IsFreed());
  EXPECT_TRUE(tree()->state(a).children.empty());
  EXPECT_EQ(tree()->num_live_states(), 3);

  // Expanding the freed label again: a new record in the freed id, whose
  // prediction runs from a's saved state.
  int b2;
  space_->StartFrame(1, nullptr);
  ASSERT_TRUE(space_->Expand(a, 2, &b2, &cost, &extra));
  EXPECT_EQ(b2, b);
  ASSERT_TRUE(space_->GetCosts(b2, &costs));
  EXPECT_EQ(model_->decoder_calls(), 4);

  // Keep b2 alone, self-contained: the root, a and d go, in id order, so d,
  // the most recently freed, is reused first; b2's expansions need none of
  // them.
  space_->MarkActive(b2);
  space_->CollectGarbage();
  EXPECT_TRUE(tree()->state(0).IsFreed());
  EXPECT_TRUE(tree()->state(a).IsFreed());
  EXPECT_TRUE(tree()->state(d).IsFreed());
  EXPECT_EQ(tree()->num_live_states(), 1);
  int e;
  ASSERT_TRUE(space_->Expand(b2, 3, &e, &cost, &extra));
  EXPECT_EQ(e, d);
  ASSERT_TRUE(space_->GetCosts(e, &costs));
  EXPECT_EQ(model_->decoder_calls(), 5);
  ASSERT_TRUE(space_->Expand(b2, 1, &e, &cost, &extra));
  EXPECT_EQ(e, a);
}

TEST_F(ModelTest, CombinedCostsAddProbabilities) {
  Build(Params(0, 2.0f));
  const float s = 2.0f;
  EXPECT_NEAR(space_->CombineCosts(3.0f, 3.0f), 3.0f - s * std::log(2.0f), 1e-6);
  EXPECT_NEAR(space_->CombineCosts(1.0f, 4.0f),
              -s * std::log(std::exp(-1.0f / s) + std::exp(-4.0f / s)), 1e-5);
  EXPECT_NEAR(space_->CombineCosts(5000.0f, 5000.0f), 5000.0f - s * std::log(2.0f), 1e-3);
  EXPECT_EQ(space_->CombineCosts(7.0f, 1e20f), 7.0f);
  EXPECT_EQ(space_->MinLabelSteps(), 0);
}

TEST_F(ModelTest, InitNeedsACacheWithRows) {
  Build(Params());
  RowCache computed({{0.0f, 0.0f}}, false);
  EXPECT_FALSE(space_->Init(FstSearchParams(), nullptr));
  EXPECT_FALSE(space_->Init(FstSearchParams(), &computed));
  EXPECT_TRUE(space_->Init(FstSearchParams(), &cache_));
}

TEST(KefoRnntModelCreateTest, RefusesParametersTheNetworksCannotServe) {
  std::unique_ptr<KefoRnntModel> model;
  const auto make = [&](const KefoRnnFstDecoderParams& params) {
    return KefoRnntModel::Create(params, std::make_unique<FakeInferenceRunner>(kLabels, 2),
                                 std::make_unique<FakeInferenceRunner>(2, kLabels), &model);
  };
  EXPECT_EQ(make(KefoRnnFstDecoderParams()).code(), vesko::INITIALIZATION_ERROR);
  EXPECT_EQ(make(Params(kLabels)).code(), vesko::INITIALIZATION_ERROR);
  KefoRnnFstDecoderParams cold = Params();
  cold.set_smoothing_temperature(-0.5f);
  EXPECT_EQ(make(cold).code(), vesko::INITIALIZATION_ERROR);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(make(Params(kLabels - 1)).ok());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->num_decoder_inputs(), kLabels);
  EXPECT_EQ(model->num_joint_inputs(), 2);
}

// Encoder frames of two widths in the decoder's ring, read through the
// pass-through cache: each frame's row is read only when that frame is as
// wide as the joint's input, whatever the oldest frame held is.
TEST_F(ModelTest, EncoderRowsAreBoundedByTheirOwnFrame) {
  const auto frame = [](std::vector<float> values) {
    auto f = std::make_shared<vesko::Frame>();
    f->channels[0] = std::move(values);
    return std::shared_ptr<const vesko::Frame>(f);
  };
  Build(Params());
  speech::PassThroughScoreCache cache(1.0f);
  vesko::FrameBuffer ring(4);
  ring.AddFrame(frame({0.5f}));        // narrower than the joint's input
  ring.AddFrame(frame({0.25f, 0.0f}));  // the joint's width
  ring.AddFrame(frame({1.0f}));
  cache.SetFeatureSource(&ring);
  ASSERT_TRUE(space_->Init(SearchParams(1e20f, 1e20f), &cache));
  space_->Reset();
  std::vector<float> costs;
  // Frame 1 is read in full although the oldest frame has one value.
  space_->StartFrame(1, nullptr);
  ASSERT_TRUE(space_->GetCosts(0, &costs));
  ASSERT_EQ(costs.size(), static_cast<size_t>(kLabels));
  EXPECT_TRUE(cache.FrameStatus().ok());
  const int calls = model_->joint_calls();
  // Frames 0 and 2 are not read: every label is impossible, the joint does
  // not run, and the cache reports the frame.
  for (int t : {2, 0}) {
    space_->StartFrame(t, nullptr);
    ASSERT_TRUE(space_->GetCosts(0, &costs));
    EXPECT_EQ(costs, std::vector<float>(kLabels, 1e20f)) << t;
    float loop = 0;
    space_->Loop(0, nullptr, &loop, nullptr);
    EXPECT_EQ(loop, 1e20f);
  }
  EXPECT_EQ(model_->joint_calls(), calls);
  EXPECT_EQ(cache.FrameStatus().code(), vesko::STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(cache.FrameStatus().Message(),
               "pass-through score cache: frame 2 has 1 values, the search "
               "reads a row of 2");
}

using ModelDeathTest = ModelTest;

TEST_F(ModelDeathTest, BrokenInvariantsAreFatal) {
  Build(KefoRnnFstDecoderParams());  // sos_id -1
  ASSERT_TRUE(space_->Init(FstSearchParams(), &cache_));
  EXPECT_DEATH(space_->Reset(), "prev_prediction >= 0");

  // An encoder row narrower than the joint's input, given to the joint.
  Build(Params(), kEncoderWidth + 1);
  const std::vector<float> row(kEncoderWidth, 0.0f), prediction(kPredictionWidth, 0.0f);
  int best = 0;
  EXPECT_DEATH(model_->ComputeJoint(row.data(), kEncoderWidth, prediction, &best),
               "num_joint_inputs_ == encoder_features_size");
  std::vector<float> costs;

  // A joint whose prediction input is wider than the prediction.
  Build(Params(), kEncoderWidth, kPredictionWidth + 1);
  Start(SearchParams(1e20f, 1e20f));
  EXPECT_DEATH(space_->GetCosts(0, &costs), "dnn_aux_buf_size == decoder_features.size\\(\\)");

  Build(Params());
  EXPECT_DEATH(space_->StartFrame(0, nullptr), "encoder_ != nullptr");
  Start(SearchParams(1e20f, 1e20f));
  EXPECT_DEATH(space_->MarkActive(5), "state_id < states_.size\\(\\)");
  EXPECT_DEATH(KefoRnntModel(Params(), nullptr, std::make_unique<FakeInferenceRunner>(2, 2)),
               "decoder_inference");
}

}  // namespace
}  // namespace speech_decoder
