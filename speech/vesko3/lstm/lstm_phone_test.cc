// The phone library's forms of the LSTM compute stream and of the network
// resource: model types, runners made by the resource, the stream that is
// not ready, and the reset rules.
#include <any>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/tflite/testing/fake_tflite_backend.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/lstm/lstm_compute_stream.h"
#include "speech/vesko3/lstm/lstm_resources.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<const Frame> MakeFrame(int index, const std::vector<float>& values) {
  return std::static_pointer_cast<const Frame>(testing_util::MakeFrame(index, "", values));
}

// Input [1][3], output [1][4], one float variable.
kefo_tflite::testing::FakeModelDesc TfLiteModel() {
  kefo_tflite::testing::FakeModelDesc desc;
  desc.tensors = {{"input", kefo_tflite::kTfLiteFloat32, {1, 3}},
                  {"logits", kefo_tflite::kTfLiteFloat32, {1, 4}},
                  {"state", kefo_tflite::kTfLiteFloat32, {2}}};
  desc.inputs = {0};
  desc.outputs = {1};
  desc.variables = {2};
  desc.builtin_ops = {kefo_tflite::BuiltinOperator_FULLY_CONNECTED};
  return desc;
}

class LstmPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/lstm_phone_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    Put("identity.kefo", kefo::testing::Write(*lstm_testing::IdentityNetwork(3)));
    Put("lstm.kefo", kefo::testing::Write(*lstm_testing::LstmNetwork(3, 4, 3, kefo::TYPE_FLOAT)));
    Put("garbage", "not a model");
    ASSERT_TRUE(kefo_tflite::testing::WriteScrambledModel(dir_ + "/model.tflite",
                                                          backend_->AddModel(TfLiteModel())));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/" + name, bytes));
  }
  // Builds the network resource `name` of the params in text.
  Res AddNetwork(const std::string& name, const std::string& params) {
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: '" + name + "' classname: 'NeuralNetworkResource' params { "
        "[vesko.NeuralNetworkResourceParams.id] { " + params + " } }",
        &def));
    return ResourceManager::BuildResource(def, {dir_}, &manager_);
  }
  const NeuralNetworkResource* Network(const std::string& name) {
    const NeuralNetworkResource* net = nullptr;
    EXPECT_TRUE(manager_.GetResource(name, &net).ok());
    return net;
  }
  std::unique_ptr<LstmComputeStream> Stream(const std::string& text, Res* init) {
    auto stream = std::make_unique<LstmComputeStream>();
    stream->SetResourceManager(&manager_);
    stream->set_name("lstm");
    *init = stream->Init(testing_util::ParamsWith<LstmComputeStreamParams>(text));
    return stream;
  }

  kefo_tflite::testing::ScopedFakeBackend backend_;
  std::string dir_;
  ResourceManager manager_;
};

TEST_F(LstmPhoneTest, NetworkResourceByModelType) {
  struct Row {
    std::string params;
    int build_code;  // of the resource
    // With a built resource: the runner's input shape (empty: no runner),
    // and the text of a failing stream Init over it ("" when it succeeds).
    std::vector<int> input_dims;
    std::string stream_error;
    std::string build_error = "";  // the status message of a refused resource
  };
  const std::vector<Row> rows = {
      {"filename: 'identity.kefo'", 0, {1, 1, 3}, ""},
      {"filename: 'identity.kefo' model_type: KEFO_DEFAULT initial_sequence_length: 4", 0,
       {4, 1, 3}, ""},
      {"filename: 'garbage' model_type: KEFO_DEFAULT", INITIALIZATION_ERROR, {}, "",
       "kefo network " + dir_ + "/garbage could not be read as a network configuration"},
      // Without tflite_settings the tensor indices are 0.
      {"filename: 'model.tflite' model_type: TENSORFLOW_LITE", 0, {1, 3}, ""},
      {"filename: 'model.tflite' model_type: TENSORFLOW_LITE "
       "tflite_settings { input_index: 0 output_index: 0 }",
       0, {1, 3}, ""},
      {"filename: 'garbage' model_type: TENSORFLOW_LITE", INITIALIZATION_ERROR, {}, "",
       "TensorFlow Lite model " + dir_ + "/garbage could not be read as a model"},
      // Only named: the file is never opened, and nothing here can run it.
      {"filename: 'garbage' model_type: VELTRA_NPU", 0, {},
       "names an accelerator model (" + dir_ + "/garbage" +
           "), and no accelerator service is available to run it"},
  };
  int count = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    const std::string name = "net" + std::to_string(count++);
    const Res build = AddNetwork(name, row.params);
    EXPECT_EQ(build.code(), row.build_code) << build;
    if (build.IsError()) {
      EXPECT_EQ(std::string(build.Message()), row.build_error);
      EXPECT_FALSE(manager_.HasResource(name));
      continue;
    }
    const NeuralNetworkResource* net = Network(name);
    ASSERT_NE(net, nullptr);
    std::unique_ptr<kefo::InferenceRunner> runner(net->CreateInferenceRunner());
    if (row.input_dims.empty()) {
      EXPECT_EQ(runner, nullptr);
    } else {
      ASSERT_NE(runner, nullptr);
      int rank = 0;
      const int* dims = runner->GetInputDims(&rank);
      EXPECT_EQ(std::vector<int>(dims, dims + rank), row.input_dims);
    }
    Res init;
    auto stream =
        Stream("neural_network_config_ref: '" + name + "' normalize_input_frames: false", &init);
    if (row.stream_error.empty()) {
      EXPECT_TRUE(init.ok()) << init;
    } else {
      EXPECT_EQ(init.code(), INITIALIZATION_ERROR);
      EXPECT_THAT(init.Message(), HasSubstr(row.stream_error));
    }
  }
}

TEST_F(LstmPhoneTest, StreamScripts) {
  ASSERT_TRUE(AddNetwork("identity", "filename: 'identity.kefo'").ok());
  ASSERT_TRUE(AddNetwork("lstm", "filename: 'lstm.kefo'").ok());
  ASSERT_TRUE(AddNetwork("tflite", "filename: 'model.tflite' model_type: TENSORFLOW_LITE").ok());
  auto* table = new lstm::MeanStdDev();
  for (int i = 0; i < 2; ++i) {
    table->add_mean(0);
    table->add_std_dev(1);
  }
  manager_.StoreResource("short", std::any(std::shared_ptr<const lstm::MeanStdDev>(table)));

  const std::vector<float> a = {0.5f, -1.0f, 2.0f};
  const std::vector<float> b = {1.5f, 0.25f, -0.75f};
  // Outputs of the recurrent network from its initial state.
  std::vector<float> fresh_a;
  std::vector<float> fresh_b;
  {
    Res init;
    auto stream = Stream("neural_network_config_ref: 'lstm' normalize_input_frames: false", &init);
    ASSERT_TRUE(init.ok()) << init;
    OutputQueue queue;
    ASSERT_TRUE(stream->ProcessData(MakeFrame(0, a), &queue).ok());
    ASSERT_TRUE(stream->ProcessSignal(std::make_shared<UtteranceEndSignal>(), &queue).ok());
    ASSERT_TRUE(stream->ProcessData(MakeFrame(1, b), &queue).ok());
    ASSERT_EQ(queue.size(), 3u);
    fresh_a = dynamic_cast<const Frame&>(*queue[0]).GetFrame();
    fresh_b = dynamic_cast<const Frame&>(*queue[2]).GetFrame();
  }
  const std::string lstm = "neural_network_config_ref: 'lstm' normalize_input_frames: false ";

  struct Row {
    std::string params;
    // 'a' / 'b': a frame of those values; 'e': an utterance end.
    std::string script;
    int init_code;
    std::string init_error;
    // The status of the first failing step (0: all succeed) and its text.
    int step_code;
    std::string step_error;
    // Per output frame, whether it equals the network's answer to that
    // frame from the initial state.
    std::vector<bool> fresh;
  };
  const std::vector<Row> rows = {
      // The state carries over frames and is reset at the utterance end.
      {lstm, "abeb", 0, "", 0, "", {true, false, true}},
      {lstm + "reset_state: false", "abeb", 0, "", 0, "", {true, false, false}},
      // Every second frame below the threshold resets the state after it.
      {lstm + "min_frames_before_reset: 1 num_frames_below_threshold_before_reset: 2 "
              "reset_decision_threshold: 1e9",
       "abab", 0, "", 0, "", {true, false, true, false}},
      // No frame below it: no reset.
      {lstm + "min_frames_before_reset: 1 reset_decision_threshold: -1e9", "ab", 0, "", 0, "",
       {true, false}},
      // Frames before the reset may happen; the counters survive segment
      // ends (reset_state off).
      {lstm + "reset_state: false min_frames_before_reset: 2 reset_decision_threshold: 1e9",
       "aeaeb", 0, "", 0, "", {true, false, true}},
      {lstm + "min_frames_before_reset: 1 posterior_index: 3", "", INITIALIZATION_ERROR,
       "posterior_index (3) must refer to an output of the network (3)", 0, "", {}},
      // A resource that is not defined leaves the stream not ready: frames
      // get the lookup's status, signals pass.
      {"neural_network_config_ref: 'absent' normalize_input_frames: false", "ea", 0, "",
       RESOURCE_NOT_DEFINED, "Resource 'absent' not defined", {}},
      {"neural_network_config_ref: 'identity' input_mean_stddev_ref: 'absent'", "ea", 0, "",
       RESOURCE_NOT_DEFINED, "Resource 'absent' not defined", {}},
      {"neural_network_config_ref: 'identity' input_mean_stddev_ref: 'short'", "",
       INITIALIZATION_ERROR,
       "MeanStdDev resource 'short' of LstmComputeStream lstm: 2 means for a network of 3 inputs "
       "(n_inputs); there must be one per input",
       0, "", {}},
      // A TensorFlow Lite network: widths from the runner's shapes; its
      // input has no sequence dimension, so it takes one frame per run.
      {"neural_network_config_ref: 'tflite' normalize_input_frames: false", "a", 0, "", 0, "",
       {}},
      {"neural_network_config_ref: 'tflite' normalize_input_frames: false "
       "expected_sequence_length: 2",
       "", INITIALIZATION_ERROR, "needs a network with a sequence dimension", 0, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params + " / " + row.script);
    Res init;
    auto stream = Stream(row.params, &init);
    EXPECT_EQ(init.code(), row.init_code) << init;
    if (init.IsError()) {
      EXPECT_THAT(init.Message(), HasSubstr(row.init_error));
      continue;
    }
    OutputQueue queue;
    std::vector<std::vector<float>> inputs;
    int failed = 0;
    for (size_t t = 0; t < row.script.size() && failed == 0; ++t) {
      const char step = row.script[t];
      Res res;
      if (step == 'e') {
        res = stream->ProcessSignal(std::make_shared<UtteranceEndSignal>(), &queue);
      } else {
        inputs.push_back(step == 'a' ? a : b);
        res = stream->ProcessData(MakeFrame(static_cast<int>(t), inputs.back()), &queue);
      }
      if (res.IsError()) {
        failed = res.code();
        EXPECT_THAT(res.Message(), HasSubstr(row.step_error));
      }
    }
    EXPECT_EQ(failed, row.step_code);
    if (row.step_code != 0) {
      // Only the signal came out.
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_NE(dynamic_cast<const UtteranceEndSignal*>(queue[0].get()), nullptr);
      continue;
    }
    std::vector<std::vector<float>> outputs;
    for (const ObjectPtr& o : queue) {
      if (auto* f = dynamic_cast<const Frame*>(o.get())) outputs.push_back(f->GetFrame());
    }
    ASSERT_EQ(outputs.size(), inputs.size());
    if (row.params.find("'tflite'") != std::string::npos) {
      EXPECT_EQ(outputs[0].size(), 4u);
      continue;
    }
    ASSERT_EQ(row.fresh.size(), outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::vector<float>& fresh = inputs[i] == a ? fresh_a : fresh_b;
      EXPECT_EQ(outputs[i] == fresh, row.fresh[i]) << "output " << i;
    }
  }
}

}  // namespace
}  // namespace vesko
