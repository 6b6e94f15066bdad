/*
 * Checks the saving and loading of recurrent state and the one-step KefoNetwork, mostly on a fake
 * runner whose state bytes record the positions of past inputs. Comparing those bytes, or outputs
 * made from them, shows whether a state was kept, restored or reset. The death tests pin the
 * messages of the fatal checks, and the last test runs a real network built from a configuration.
 */
#include "speech/vesko3/lstm/kefo_util.h"

#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/inference_log.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/lstm/testing/step_counting_log.h"

namespace vesko {
namespace {

using testing::FakeInferenceRunner;

// Sets a single input and relies on ClearBatches to leave the others at zero. The assertion
// returns from this helper alone, not from the test that called it.
void Step(FakeInferenceRunner* runner, int hot) {
  runner->ClearBatches();
  runner->GetInputBuffer(0)[hot] = 1.0f;
  ASSERT_TRUE(runner->Run());
}

TEST(KefoUtilTest, SavedStateRestoresTheRunner) {
  FakeInferenceRunner runner(3, 1, 4);
  Step(&runner, 2);
  Step(&runner, 1);
  const std::vector<uint8_t> before = runner.state();
  // Each step leaves its hot position plus one at the end of the state: position 2 gives the 3,
  // then position 1 gives the 2.
  ASSERT_EQ(before, (std::vector<uint8_t>{0, 0, 3, 2}));
  NeuralNetworkState saved;
  SaveNeuralNetworkState(&runner, &saved);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(std::memcmp(saved.get(), before.data(), before.size()), 0);
  // Another step and a reset move the runner away from the saved state, so the final comparison
  // can hold only if the load wrote it back.
  Step(&runner, 0);
  runner.ResetState();
  LoadNeuralNetworkState(saved.get(), &runner);
  EXPECT_EQ(runner.state(), before);
}

TEST(KefoUtilTest, ZeroByteStateIsStillABlock) {
  FakeInferenceRunner runner(2, 1, 0);
  NeuralNetworkState saved;
  SaveNeuralNetworkState(&runner, &saved);
  EXPECT_NE(saved, nullptr);
  // A load refuses a null block, so this passes only because saving zero bytes still allocated
  // one.
  LoadNeuralNetworkState(saved.get(), &runner);
}

TEST(KefoUtilDeathTest, MisuseIsFatal) {
  FakeInferenceRunner runner(2, 1, 4);
  NeuralNetworkState saved;
  SaveNeuralNetworkState(&runner, &saved);
  // The pointer still owns the block from the first save, and a second save into it must stop
  // rather than replace it.
  EXPECT_DEATH(SaveNeuralNetworkState(&runner, &saved),
               "The \\*output_state needs to be null when it is passed to "
               "SaveNeuralNetworkState\\(\\)\\.");
  EXPECT_DEATH(LoadNeuralNetworkState(nullptr, &runner),
               "The input_state pointer cannot be null when it is passed to "
               "LoadNeuralNetworkState\\(\\)\\.");
}

TEST(KefoUtilDeathTest, StateThatDoesNotStickIsFatal) {
  FakeInferenceRunner runner(2, 1, 4);
  Step(&runner, 1);
  NeuralNetworkState saved;
  SaveNeuralNetworkState(&runner, &saved);
  // Set after the save, so the block itself is good and the failure comes from reading the state
  // back after the load.
  runner.set_unstable_state(true);
  EXPECT_DEATH(LoadNeuralNetworkState(saved.get(), &runner),
               "lstm_network_->GetStateBuffer\\(\\) != input_state");
}

TEST(KefoNetworkTest, ComputeRunsOneStep) {
  auto owned = std::make_unique<FakeInferenceRunner>(3, 2, 4);
  // Kept for the counters and the failure switch, since ownership moves into the network below.
  FakeInferenceRunner* runner = owned.get();
  runner->set_step([](const std::vector<float>& in, const std::vector<float>&,
                      const std::vector<uint8_t>& state, std::vector<float>* out) {
    (*out)[0] = in[0] + in[1] + in[2];
    (*out)[1] = state.back();
  });
  KefoNetwork network(std::move(owned));
  EXPECT_EQ(network.num_inputs(), 3);
  EXPECT_EQ(network.num_outputs(), 2);
  // 1 + 2 + 4 gives 7, and the 0 is the untouched initial state, which the step function sees
  // before this input is recorded.
  EXPECT_EQ(network.Compute({1, 2, 4}), (std::vector<float>{7, 0}));
  // The state now holds the last input's largest position (2) + 1.
  EXPECT_EQ(network.Compute({0, 0, 0}), (std::vector<float>{0, 3}));
  EXPECT_EQ(runner->counters().step_preparations, 2);
  EXPECT_EQ(runner->counters().runs, 2);
  network.ResetState();
  EXPECT_EQ(runner->counters().resets, 1);
  // The second value is 0 as on the very first step: the reset cleared what the earlier inputs had
  // left.
  EXPECT_EQ(network.Compute({0, 0, 0}), (std::vector<float>{0, 0}));
  // A step the runner fails gives nothing, not the stale output.
  runner->set_failing_runs(true);
  EXPECT_FALSE(network.Compute({1, 2, 4}).has_value());
}

TEST(KefoNetworkDeathTest, WrongInputWidthAndNullRunnerAreFatal) {
  KefoNetwork network(std::make_unique<FakeInferenceRunner>(3, 2));
  // Two values for three inputs; the width check stops the call before the runner is touched.
  EXPECT_DEATH(network.Compute({1, 2}), "input.size\\(\\) == num_inputs_");
  EXPECT_DEATH(KefoNetwork(std::unique_ptr<kefo::InferenceRunner>()), "runner");
}

TEST(KefoNetworkTest, NetworkFromAConfigurationLogsEveryStep) {
  auto config = lstm_testing::IdentityNetwork(3);
  lstm_testing::StepCountingLog log;
  KefoNetwork network(*config, &log);
  EXPECT_EQ(network.num_inputs(), 3);
  EXPECT_EQ(network.num_outputs(), 3);
  const std::vector<float> out = network.Compute({0.5f, -1.0f, 2.0f}).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0], 0.5f, 1e-6);
  EXPECT_NEAR(out[1], -1.0f, 1e-6);
  EXPECT_NEAR(out[2], 2.0f, 1e-6);
  network.Compute({0, 0, 0});
  // Both Compute calls are counted, including the one whose result is ignored.
  EXPECT_EQ(log.steps, 2);
}

}  // namespace
}  // namespace vesko
