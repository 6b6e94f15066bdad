#include "speech/vesko3/lstm/kefo_beam_search.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/custom_hotword/portable/rnnt_hotword_stream_params.pb.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"

namespace speech {
namespace {

using vesko::testing::FakeInferenceRunner;
using Labels = std::vector<int32_t>;

// Labels 0 (blank) to 4; the sequences start with 1.
constexpr int kLabels = 5;
constexpr int kSos = 1;
// The prediction is the network's state after the step: the last eight
// labels + 1, which names a whole short sequence.
constexpr int kHistory = 8;
// An unscripted label's log-probability (cost 20: always pruned).
constexpr float kUnlikely = -20.0f;

// Log-probabilities of some labels; the others are kUnlikely.
using Row = std::map<int, float>;

// The joint network's output for one label sequence in one frame.
struct ScriptedRow {
  int frame;
  Labels labels;
  Row log_probs;
};

// RNN-T networks on fake runners. The prediction network's output names the
// label sequence it has seen; the joint network (fed the frame index as its
// one encoder value) looks the frame and sequence up in a script and emits
// that row, or `fallback` for an unscripted pair. So a prediction built
// from a wrong state shows as a wrong row.
class ScriptedRnnt {
 public:
  ScriptedRnnt(std::vector<ScriptedRow> rows, Row fallback)
      : rows_(std::move(rows)), fallback_(std::move(fallback)) {
    auto decoder = std::make_unique<FakeInferenceRunner>(kLabels, kHistory, kHistory);
    decoder->set_step([](const std::vector<float>& in, const std::vector<float>&,
                         const std::vector<uint8_t>& state, std::vector<float>* out) {
      for (int i = 0; i + 1 < kHistory; ++i) (*out)[i] = state[i + 1];
      for (int k = 0; k < kLabels; ++k) {
        if (in[k] == 1.0f) (*out)[kHistory - 1] = k + 1;
      }
    });
    auto joint = std::make_unique<FakeInferenceRunner>(1, kLabels, 0);
    joint->AddAuxInput(kJointLayerName, kHistory);
    joint->set_step([this](const std::vector<float>& in, const std::vector<float>& aux,
                           const std::vector<uint8_t>&, std::vector<float>* out) {
      Labels labels;
      for (float v : aux) {
        if (v > 0) labels.push_back(static_cast<int32_t>(v) - 1);
      }
      const Row* row = &fallback_;
      for (const ScriptedRow& r : rows_) {
        if (r.frame == static_cast<int>(in[0]) && r.labels == labels) row = &r.log_probs;
      }
      for (int k = 0; k < kLabels; ++k) {
        auto it = row->find(k);
        (*out)[k] = it == row->end() ? kUnlikely : it->second;
      }
    });
    decoder_ = decoder.get();
    joint_ = joint.get();
    model_ = std::make_unique<KefoRnnt>(std::move(decoder), std::move(joint));
  }

  KefoRnnt* model() { return model_.get(); }
  int decoder_runs() const { return decoder_->counters().runs; }
  int joint_runs() const { return joint_->counters().runs; }
  void set_failing_runs(bool prediction, bool joint) {
    decoder_->set_failing_runs(prediction);
    joint_->set_failing_runs(joint);
  }

 private:
  std::vector<ScriptedRow> rows_;
  Row fallback_;
  FakeInferenceRunner* decoder_;
  FakeInferenceRunner* joint_;
  std::unique_ptr<KefoRnnt> model_;
};

KefoBeamSearch::Options ParseOptions(const std::string& text) {
  BeamSearchOptions message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return KefoBeamSearch::Options(message);
}

std::vector<float> Frame(int index) { return {static_cast<float>(index)}; }

struct Expected {
  Labels labels;
  float cost;
};

struct SearchCase {
  const char* name;
  std::string options;  // BeamSearchOptions as text; sos_id is added.
  int frames;
  std::vector<ScriptedRow> rows;
  std::vector<Expected> nbest;  // Best first.
  int decoder_runs = -1;        // -1: not checked.
  int joint_runs = -1;
  Row fallback = {{0, -0.1f}};  // Only the blank, at cost 0.1.
};

class BeamSearchScriptTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(BeamSearchScriptTest, Decodes) {
  const SearchCase& c = GetParam();
  ScriptedRnnt rnnt(c.rows, c.fallback);
  KefoBeamSearch search(ParseOptions("sos_id: 1 " + c.options), rnnt.model());
  for (int t = 0; t < c.frames; ++t) search.ProcessFrame(Frame(t));
  EXPECT_EQ(search.frames(), c.frames);
  const std::vector<KefoBeamSearch::Hypothesis> nbest = search.GetNBest();
  ASSERT_EQ(nbest.size(), c.nbest.size());
  for (size_t i = 0; i < nbest.size(); ++i) {
    EXPECT_EQ(nbest[i].labels, c.nbest[i].labels) << "entry " << i;
    EXPECT_NEAR(nbest[i].cost, c.nbest[i].cost, 1e-4) << "entry " << i;
  }
  if (c.decoder_runs >= 0) EXPECT_EQ(rnnt.decoder_runs(), c.decoder_runs);
  if (c.joint_runs >= 0) EXPECT_EQ(rnnt.joint_runs(), c.joint_runs);
  // The statistics count what the networks did (no entry was evicted).
  if (c.decoder_runs >= 0 && c.options.find("max_cache_size") == std::string::npos) {
    EXPECT_EQ(search.prediction_calls(), c.decoder_runs);
    EXPECT_EQ(search.joint_calls(), c.joint_runs);
  }
  // Every pinned cache entry has been released, or this is fatal.
  search.Reset();
}

INSTANTIATE_TEST_SUITE_P(
    Blank, BeamSearchScriptTest,
    ::testing::Values(
        // At the default max_blank_cost even a blank of cost 6 is taken.
        SearchCase{"AlwaysTakenByDefault", "", 1,
                   {{0, {1}, {{0, -6.0f}, {2, -0.2f}}}},
                   {{{1, 2}, 0.3f}, {{1}, 6.0f}}},
        SearchCase{"CostAtTheLimitIsRefused", "max_blank_cost: 0.5", 1,
                   {{0, {1}, {{0, -0.5f}, {2, -1.0f}}}},
                   {{{1, 2}, 1.1f}}},
        SearchCase{"CostBelowTheLimitIsTaken", "max_blank_cost: 0.5", 1,
                   {{0, {1}, {{0, -0.49f}, {2, -1.0f}}}},
                   {{{1}, 0.49f}, {{1, 2}, 1.1f}}},
        // Every blank refused and every hypothesis extended: the frame stops
        // after max_new_hyps_per_time_step pops (each one prediction step
        // from its cached parent), and the beam stays empty.
        SearchCase{"AllRefusedEndsWithAnEmptyBeam",
                   "max_blank_cost: 0.5 max_new_hyps_per_time_step: 5", 2, {}, {}, 5, 5,
                   {{0, -1.0f}, {2, -0.1f}}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Labels, BeamSearchScriptTest,
    ::testing::Values(
        SearchCase{"AboveTheThresholdNeverAppended", "", 1,
                   {{0, {1}, {{0, -0.1f}, {2, -4.9f}, {3, -5.1f}}}},
                   {{{1}, 0.1f}, {{1, 2}, 5.0f}}},
        SearchCase{"SosNeverAppended", "", 1,
                   {{0, {1}, {{0, -0.1f}, {1, -0.2f}, {2, -0.3f}}}},
                   {{{1}, 0.1f}, {{1, 2}, 0.4f}}},
        SearchCase{"SpaceAndGraphemeCosts", "space_id: 3 space_cost: 1 grapheme_cost: 0.5", 1,
                   {{0, {1}, {{0, -0.1f}, {2, -0.2f}, {3, -0.3f}}}},
                   {{{1}, 0.1f}, {{1, 2}, 0.8f}, {{1, 3}, 1.4f}}},
        SearchCase{"SpaceIdZeroAddsNothing", "space_id: 0 space_cost: 1 grapheme_cost: 0.5", 1,
                   {{0, {1}, {{0, -0.1f}, {2, -0.2f}, {3, -0.3f}}}},
                   {{{1}, 0.1f}, {{1, 2}, 0.3f}, {{1, 3}, 0.4f}}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Beam, BeamSearchScriptTest,
    ::testing::Values(
        // Frame 1 reaches [1 2] twice, at 1.0 (from the beam's [1 2]) and at
        // 2.0 (through [1]); the second expansion reuses the joint output.
        SearchCase{"EqualLabelsMerge", "", 2,
                   {{0, {1}, {{0, -0.2f}, {2, -0.3f}}},
                    {0, {1, 2}, {{0, -0.2f}}},
                    {1, {1}, {{0, -3.0f}, {2, -1.3f}}},
                    {1, {1, 2}, {{0, -0.5f}}}},
                   {{{1, 2}, 0.686738f}, {{1}, 3.2f}}, 2, 4},
        // The search stops once the beam's one place holds a hypothesis no
        // worse than anything left: [1 3] is never expanded.
        SearchCase{"BeamOfOne", "beam_size: 1", 1,
                   {{0, {1}, {{0, -0.5f}, {2, -0.2f}, {3, -0.35f}}}},
                   {{{1, 2}, 0.3f}}, 2, 2},
        // 0.81 and 0.19 become 0.9 / 1.336 and 0.436 / 1.336.
        SearchCase{"TemperatureTwo", "posterior_smoothing_temperature: 2", 1,
                   {{0, {1}, {{0, std::log(0.81f)}, {2, std::log(0.19f)}}}},
                   {{{1}, 0.395060f}, {{1, 2}, 1.120256f}}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NetworkCalls, BeamSearchScriptTest,
    ::testing::Values(
        // [1 2 3] in frame 1 costs one step from the cached [1 2]; the
        // sequences of frame 0 run nothing again.
        SearchCase{"OneStepPerExtensionOfACachedPrefix", "", 2,
                   {{0, {1}, {{0, -0.1f}, {2, -0.2f}}},
                    {1, {1, 2}, {{0, -0.1f}, {3, -0.2f}}}},
                   {{{1}, 0.2f}, {{1, 2}, 0.4f}, {{1, 2, 3}, 0.6f}}, 3, 5},
        // With room for two predictions, frame 0's [1 2 3] evicts [1]; in
        // frame 1, [1] reruns from the start, evicting [1 2 3], which then
        // reruns one step from [1 2]. Its scripted row shows that the state
        // was restored.
        SearchCase{"EvictedHistoryRerunsFromItsCachedPrefix", "max_cache_size: 2", 2,
                   {{0, {1}, {{0, -0.1f}, {2, -0.2f}}},
                    {0, {1, 2}, {{0, -0.1f}, {3, -0.2f}}},
                    {1, {1, 2, 3}, {{0, -0.2f}}}},
                   {{{1}, 0.2f}, {{1, 2}, 0.4f}, {{1, 2, 3}, 0.7f}}, 5, 6}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST(BeamSearchTest, ResetStartsANewUtterance) {
  ScriptedRnnt rnnt({{0, {1}, {{0, -0.1f}, {2, -0.2f}}}}, {{0, -0.1f}});
  KefoBeamSearch search(ParseOptions("sos_id: 1"), rnnt.model());
  search.ProcessFrame(Frame(0));
  search.ProcessFrame(Frame(1));  // Whole sequences found in the cache.
  EXPECT_EQ(search.prediction_hits(), 2);
  const std::vector<KefoBeamSearch::Hypothesis> first = search.GetNBest();
  ASSERT_EQ(first.size(), 2u);
  search.Reset();
  EXPECT_EQ(search.frames(), 0);
  ASSERT_EQ(search.GetNBest().size(), 1u);
  EXPECT_EQ(search.GetNBest()[0].labels, Labels{kSos});
  EXPECT_EQ(search.GetNBest()[0].cost, 0.0f);
  // Nothing carries over: the predictions run again, the result repeats.
  const int runs = rnnt.decoder_runs();
  search.ProcessFrame(Frame(0));
  search.ProcessFrame(Frame(1));
  EXPECT_EQ(rnnt.decoder_runs(), runs + 2);
  const std::vector<KefoBeamSearch::Hypothesis> again = search.GetNBest();
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].labels, first[i].labels);
    EXPECT_EQ(again[i].cost, first[i].cost);
  }
}

// A network that will not run abandons the frame: the beam stays as the
// frame before left it, and the failure, which names the network, refuses
// every later frame without running anything until Reset.
TEST(BeamSearchTest, ANetworkThatFailsToRunStopsTheSearchUntilReset) {
  for (const bool prediction : {true, false}) {
    SCOPED_TRACE(prediction ? "prediction" : "joint");
    // Frame 1 expands {1 2} to {1 2 3}, whose prediction is not cached.
    ScriptedRnnt rnnt({{0, {1}, {{0, -0.1f}, {2, -0.2f}}},
                       {1, {1, 2}, {{0, -0.1f}, {3, -0.2f}}}},
                      {{0, -0.1f}});
    KefoBeamSearch search(ParseOptions("sos_id: 1"), rnnt.model());
    ASSERT_TRUE(search.ProcessFrame(Frame(0)).ok());
    const std::vector<KefoBeamSearch::Hypothesis> before = search.GetNBest();
    ASSERT_EQ(before.size(), 2u);
    rnnt.set_failing_runs(prediction, !prediction);
    const std::string message = std::string("the ") + (prediction ? "prediction" : "joint") +
                                " network failed to run on frame 1";
    const Res failed = search.ProcessFrame(Frame(1));
    EXPECT_EQ(failed.code(), vesko::GENERIC_STREAM_FAILURE);
    EXPECT_EQ(std::string(failed.Message()), message);
    EXPECT_EQ(std::string(search.status().Message()), message);
    EXPECT_EQ(search.frames(), 1);
    const std::vector<KefoBeamSearch::Hypothesis> after = search.GetNBest();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].labels, before[i].labels);
      EXPECT_EQ(after[i].cost, before[i].cost);
    }
    const int runs = rnnt.decoder_runs() + rnnt.joint_runs();
    EXPECT_EQ(std::string(search.ProcessFrame(Frame(2)).Message()), message);
    EXPECT_EQ(rnnt.decoder_runs() + rnnt.joint_runs(), runs);
    // A new utterance on networks that run again.
    rnnt.set_failing_runs(false, false);
    search.Reset();
    EXPECT_TRUE(search.status().ok());
    EXPECT_TRUE(search.ProcessFrame(Frame(0)).ok());
    EXPECT_TRUE(search.ProcessFrame(Frame(1)).ok());
    bool reached = false;
    for (const KefoBeamSearch::Hypothesis& hyp : search.GetNBest()) {
      reached = reached || hyp.labels == Labels{1, 2, 3};
    }
    EXPECT_TRUE(reached);
  }
}

TEST(BeamSearchTest, OptionsDefaultToTheMessageDefaults) {
  const KefoBeamSearch::Options options;
  EXPECT_EQ(options.sos_id, -1);
  EXPECT_EQ(options.beam_size, 10);
  EXPECT_EQ(options.max_cost_threshold, 5.0f);
  EXPECT_EQ(options.max_blank_cost, -1.0f);
  EXPECT_EQ(options.max_new_hyps_per_time_step, 500);
  EXPECT_EQ(options.max_cache_size, 5000);
  EXPECT_EQ(options.posterior_smoothing_temperature, 1.0f);
  EXPECT_EQ(options.space_id, -1);
}

TEST(BeamSearchDeathTest, BrokenConfigurationIsFatal) {
  ScriptedRnnt rnnt({}, {{0, -0.1f}});
  EXPECT_DEATH(KefoBeamSearch(KefoBeamSearch::Options(), rnnt.model()),
               "options_.sos_id_ >= 0");
  EXPECT_DEATH(KefoBeamSearch(ParseOptions("sos_id: 1"), nullptr), "rnnt_decoder");
  EXPECT_DEATH(
      {
        KefoBeamSearch search(ParseOptions("sos_id: 1 posterior_smoothing_temperature: 0"),
                              rnnt.model());
        search.ProcessFrame(Frame(0));
      },
      "!FloatEq\\(temperature, 0.0\\)");
  EXPECT_DEATH(
      {
        KefoBeamSearch search(ParseOptions("sos_id: 5"), rnnt.model());
        search.ProcessFrame(Frame(0));
      },
      "prev_prediction < num_decoder_inputs_");
  EXPECT_DEATH(
      {
        KefoBeamSearch search(ParseOptions("sos_id: 1"), rnnt.model());
        search.ProcessFrame({0.0f, 0.0f});
      },
      "num_joint_inputs_ == encoder_features.size\\(\\)");
}

}  // namespace
}  // namespace speech
