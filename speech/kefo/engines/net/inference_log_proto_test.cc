/*
 * Drives the log through its interfaces and reads the results back from the message. The tests
 * cover both ways of storing a range, the values seen before anything is set, the fatal path for
 * unlisted log types, and reuse after clearing. Each test builds its own log, so none depends on
 * another.
 */
#include "speech/kefo/engines/net/inference_log_proto.h"

#include "gtest/gtest.h"

namespace kefo {
namespace {

TEST(InferenceLogProtoTest, AppendedRangesKeepEveryCallAndOptionalIds) {
  InferenceLogProto log;
  LayerLog* layer = log.AddStep()->AddLayerLog();
  // These values are exact in binary floating point, so the checks below can compare them without
  // a tolerance.
  const float first[2] = {-1.5f, 2.5f}, second[2] = {-0.5f, 0.25f};
  layer->LogRange(12, first, 3);
  layer->LogRange(12, second, -1);
  const LayerInferenceLog& record = log.GetNetworkInferenceLog().inference_step_log(0).layer_log(0);
  const DnnLayerInferenceLog& dnn = record.GetExtension(DnnLayerInferenceLog::ext);
  ASSERT_EQ(dnn.weight_dot_input_min_size(), 2);
  ASSERT_EQ(dnn.weight_dot_input_max_size(), 2);
  EXPECT_EQ(dnn.weight_dot_input_min(0).connection_id(), 3);
  EXPECT_EQ(dnn.weight_dot_input_max(0).connection_id(), 3);
  EXPECT_EQ(dnn.weight_dot_input_min(0).weight(), -1.5f);
  EXPECT_EQ(dnn.weight_dot_input_max(0).weight(), 2.5f);
  // The second call passed -1, so its entry exists in both lists but carries no id.
  EXPECT_FALSE(dnn.weight_dot_input_min(1).has_connection_id());
  EXPECT_FALSE(dnn.weight_dot_input_max(1).has_connection_id());
  EXPECT_EQ(dnn.weight_dot_input_max(1).weight(), 0.25f);
}

TEST(InferenceLogProtoTest, SetRangesKeepTheLastCall) {
  InferenceLogProto log;
  LayerLog* layer = log.AddStep()->AddLayerLog();
  const float first[2] = {1, 2}, second[2] = {3, 4};
  // The id 7 is dropped, because type 4 writes plain fields that have no place for it.
  layer->LogRange(4, first, 7);
  layer->LogRange(4, second, 7);
  layer->LogRange(13, first, -1);
  const LayerInferenceLog& record = log.GetNetworkInferenceLog().inference_step_log(0).layer_log(0);
  const LstmLayerInferenceLog& lstm = record.GetExtension(LstmLayerInferenceLog::ext);
  EXPECT_EQ(lstm.recurrent_to_output_dot_input_min(), 3);
  EXPECT_EQ(lstm.recurrent_to_output_dot_input_max(), 4);
  // Types 0 and 4 share the LSTM extension; writing one must leave the other's list empty.
  EXPECT_EQ(lstm.input_to_output_dot_input_min_size(), 0);
  const auto& aux = record.GetExtension(DnnWithAuxInputLayerInferenceLog::ext);
  EXPECT_EQ(aux.aux_weight_dot_aux_input_min(), 1);
  EXPECT_EQ(aux.aux_weight_dot_aux_input_max(), 2);
}

TEST(InferenceLogProtoTest, DefaultsUntilSet) {
  InferenceLogProto log;
  InferenceStepLog* step = log.AddStep();
  LayerLog* layer = step->AddLayerLog();
  // A reference into the log's own message, so the checks after the setters see the new values
  // without fetching it again.
  const NetworkInferenceStepLog& s = log.GetNetworkInferenceLog().inference_step_log(0);
  // An unset step reads as 1, so only has_inference_step() tells it from a step that was set to 1.
  EXPECT_EQ(s.inference_step(), 1);
  EXPECT_FALSE(s.has_inference_step());
  EXPECT_EQ(s.layer_log(0).layer_id(), -1);
  EXPECT_EQ(s.layer_log(0).input_id(), 0);
  step->SetStep(0);
  layer->SetLayerId(4);
  layer->SetInputId(2);
  layer->AddOutput(0.5f);
  layer->AddOutput(-1.0f);
  EXPECT_TRUE(s.has_inference_step());
  EXPECT_EQ(s.inference_step(), 0);
  EXPECT_EQ(s.layer_log(0).layer_id(), 4);
  EXPECT_EQ(s.layer_log(0).input_id(), 2);
  ASSERT_EQ(s.layer_log(0).outputs_size(), 2);
  EXPECT_EQ(s.layer_log(0).outputs(1), -1.0f);
}

TEST(InferenceLogProtoDeathTest, UnknownLogTypeIsFatal) {
  InferenceLogProto log;
  LayerLog* layer = log.AddStep()->AddLayerLog();
  const float range[2] = {0, 1};
  // 19 and -1 lie just beyond the two ends of the valid range. EXPECT_DEATH runs its statement in
  // a child process, so the layer is still usable for the second check.
  EXPECT_DEATH(layer->LogRange(19, range, -1), "Log type19not supported!");
  EXPECT_DEATH(layer->LogRange(-1, range, -1), "Log type-1not supported!");
}

// Clear frees the records handed out (the leak check of ASan would show
// them otherwise) and leaves a log that records afresh.
TEST(InferenceLogProtoTest, ClearReleasesTheRecords) {
  InferenceLogProto log;
  // Each round must count 4 steps again; if Clear kept the old ones, the second round would see 8.
  for (int utterance = 0; utterance < 3; ++utterance) {
    for (int s = 0; s < 4; ++s) {
      InferenceStepLog* step = log.AddStep();
      step->SetStep(s);
      for (int l = 0; l < 5; ++l) step->AddLayerLog()->AddOutput(l);
    }
    EXPECT_EQ(log.GetNetworkInferenceLog().inference_step_log_size(), 4);
    log.Clear();
    EXPECT_EQ(log.GetNetworkInferenceLog().inference_step_log_size(), 0);
  }
  // After the last Clear the new step takes index 0 again.
  log.AddStep()->AddLayerLog()->SetLayerId(1);
  EXPECT_EQ(log.GetNetworkInferenceLog().inference_step_log(0).layer_log(0).layer_id(), 1);
}

}  // namespace
}  // namespace kefo
