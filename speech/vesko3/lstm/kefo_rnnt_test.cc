/*
 * Checks the RNN-T wrapper against fake runners whose outputs can be worked out by hand, and
 * against small real networks built from configurations. The fakes expose the recurrent state and
 * the inputs in their outputs, so one expected vector shows both which state was loaded and which
 * label was set. Further cases cover runs that fail, the logs, and the misuse that must end the
 * process.
 */
#include "speech/vesko3/lstm/kefo_rnnt.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/inference_log.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/lstm/testing/step_counting_log.h"

namespace speech {
namespace {

using vesko::testing::FakeInferenceRunner;

// A prediction network of 3 labels whose output is {its state's last byte,
// the input's value at label 2}, and a joint network of 2 encoder values
// and a 2-value "joint" input whose log-probabilities are their sums.
struct Networks {
  // The defaults make a matching pair: the auxiliary input is as wide as the prediction output.
  // Other arguments build a joint network that Joint must refuse.
  Networks(int aux_size = 2, bool with_aux = true) {
    auto d = std::make_unique<FakeInferenceRunner>(3, 2, 4);
    d->set_step([](const std::vector<float>& in, const std::vector<float>&,
                   const std::vector<uint8_t>& state, std::vector<float>* out) {
      (*out)[0] = state.back();
      (*out)[1] = in[2];
    });
    auto j = std::make_unique<FakeInferenceRunner>(2, 2, 0);
    if (with_aux) j->AddAuxInput(kJointLayerName, aux_size);
    j->set_step([](const std::vector<float>& in, const std::vector<float>& aux,
                   const std::vector<uint8_t>&, std::vector<float>* out) {
      (*out)[0] = in[0] + aux[0];
      (*out)[1] = in[1] + aux[1];
    });
    // The raw pointers are taken before the runners move into the model, which then owns them;
    // they are valid as long as the model lives.
    decoder = d.get();
    joint = j.get();
    model = std::make_unique<KefoRnnt>(std::move(d), std::move(j));
  }
  FakeInferenceRunner* decoder;
  FakeInferenceRunner* joint;
  std::unique_ptr<KefoRnnt> model;
};

TEST(KefoRnntTest, PredictsFromASavedStateAndJoinsToProbabilities) {
  Networks n;
  EXPECT_EQ(n.model->num_decoder_inputs(), 3);
  EXPECT_EQ(n.model->num_decoder_outputs(), 2);
  EXPECT_EQ(n.model->num_joint_inputs(), 2);
  EXPECT_EQ(n.model->num_joint_outputs(), 2);
  vesko::NeuralNetworkState after_two;
  // From no state: the runner is reset first; the input is one-hot.
  EXPECT_EQ(n.model->Predict(2, nullptr, &after_two), (std::vector<float>{0, 1}));
  EXPECT_EQ(n.decoder->counters().resets, 1);
  vesko::NeuralNetworkState after_one;
  // The 3 is the mark left by label 2, its position plus one. The second value is 0 because the
  // hot input is now label 1.
  EXPECT_EQ(n.model->Predict(1, after_two.get(), &after_one), (std::vector<float>{3, 0}));
  // Back to the state after label 2, whatever the runner did since.
  vesko::NeuralNetworkState unused;
  // Had the runner carried on from label 1, the first value would be 2; the 3 shows that the saved
  // block was loaded again and that the earlier step did not alter it.
  EXPECT_EQ(n.model->Predict(0, after_two.get(), &unused), (std::vector<float>{3, 0}));
  // The sums are -1 + 0.5 = -0.5 and -2 - 0.5 = -2.5, and Joint returns their exponentials.
  const std::vector<float> probs = n.model->Joint({-1.0f, -2.0f}, {0.5f, -0.5f}).value();
  ASSERT_EQ(probs.size(), 2u);
  EXPECT_FLOAT_EQ(probs[0], std::exp(-0.5f));
  EXPECT_FLOAT_EQ(probs[1], std::exp(-2.5f));
  n.model->Reset();
  // One reset came from the first Predict with its null state, the other from Reset; the two
  // Predict calls with a saved state added none.
  EXPECT_EQ(n.decoder->counters().resets, 2);
  EXPECT_EQ(n.joint->counters().resets, 1);
}

// A runtime that loads a network but will not run it: no values, no state,
// and the process goes on.
TEST(KefoRnntTest, NetworksThatFailToRunGiveNoValues) {
  Networks n;
  n.decoder->set_failing_runs(true);
  n.joint->set_failing_runs(true);
  vesko::NeuralNetworkState state;
  EXPECT_FALSE(n.model->Predict(1, nullptr, &state).has_value());
  // The state is saved after a successful run, so a failed one leaves the caller's pointer empty.
  EXPECT_EQ(state, nullptr);
  EXPECT_FALSE(n.model->Joint({0.0f, 0.0f}, {0.0f, 0.0f}).has_value());
  std::vector<float> probs;
  EXPECT_FALSE(n.model->Joint({0.0f, 0.0f}, {0.0f, 0.0f}, &probs));
}

TEST(KefoRnntTest, NetworksFromConfigurationsLog) {
  auto decoder_config = vesko::lstm_testing::IdentityNetwork(3);
  auto joint_config = vesko::lstm_testing::IdentityNetwork(4);
  vesko::lstm_testing::StepCountingLog decoder_log, joint_log;
  KefoRnnt model(*decoder_config, *joint_config, &decoder_log, &joint_log);
  EXPECT_EQ(model.num_decoder_inputs(), 3);
  EXPECT_EQ(model.num_decoder_outputs(), 3);
  EXPECT_EQ(model.num_joint_inputs(), 4);
  EXPECT_EQ(model.num_joint_outputs(), 4);
  vesko::NeuralNetworkState state;
  const std::vector<float> prediction = model.Predict(1, nullptr, &state).value();
  ASSERT_EQ(prediction.size(), 3u);
  // An identity network gives the one-hot input back, so label 1 shows up as a 1 at position 1.
  EXPECT_NEAR(prediction[1], 1.0f, 1e-6);
  EXPECT_EQ(decoder_log.steps, 1);
  // Joint was not called, so its log stays at zero: the two networks record separately.
  EXPECT_EQ(joint_log.steps, 0);
}

TEST(KefoRnntDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(KefoRnnt(nullptr, std::make_unique<FakeInferenceRunner>(1, 1)),
               "decoder_inference");
  EXPECT_DEATH(KefoRnnt(std::make_unique<FakeInferenceRunner>(1, 1), nullptr),
               "joint_inference");
  Networks n;
  vesko::NeuralNetworkState state;
  EXPECT_DEATH(n.model->Predict(3, nullptr, &state), "prev_prediction < num_decoder_inputs_");
  EXPECT_DEATH(n.model->Predict(-1, nullptr, &state), "prev_prediction >= 0");
  EXPECT_DEATH(n.model->Joint({0.0f}, {0.0f, 0.0f}),
               "num_joint_inputs_ == encoder_features.size\\(\\)");
  // The encoder vector has the right width here, so the call gets past the first check and stops
  // at the auxiliary size.
  EXPECT_DEATH(n.model->Joint({0.0f, 0.0f}, {0.0f}), "dnn_aux_buf_size == decoder_features.size");
  // Without the auxiliary layer the buffer lookup gives null, which is caught before any size is
  // compared.
  Networks no_aux(2, false);
  EXPECT_DEATH(no_aux.model->Joint({0.0f, 0.0f}, {0.0f, 0.0f}),
               "GetAuxDataBuffer\\(kJointLayerName, &dnn_aux_buf_size\\)");
}

}  // namespace
}  // namespace speech
