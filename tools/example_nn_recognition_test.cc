// The example words recognized with the neural acoustic models: the model
// set written at build time, each neural recognizer definition loaded by a
// resource manager and run by one recognizer over the rendered test
// utterances, read 160 bytes at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"
#include "speech/vesko3/lstm/neural_network_config_loading.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/example_models.h"
#include "tools/feature_extraction.h"
#include "tools/testing/example_session.h"

namespace vesko {
namespace example_models {
namespace {


// The recognizer definitions over the neural acoustic models.
const char* const kDefinitions[] = {
    "example_dnn_recognizer.txt",  "example_dnn_u8_recognizer.txt",
    "example_dnn_precompute_recognizer.txt", "example_lstm_recognizer.txt",
    "example_lstm_u8_recognizer.txt"};

// One session of recognizer over samples; its status and events.
Session RunSession(ZorbelRecognizer* recognizer, EventRecorder* recorder,
                   const std::vector<int16_t>& samples) {
  SampleReader reader(samples);
  recognizer->SetAudioReader(&reader);
  RecognizerSessionParams params;
  params.set_sample_rate(kSampleRate);
  speech::logs::RecognizerLog log;
  Session s;
  s.status = recognizer->Run(params, &log);
  recognizer->SetAudioReader(nullptr);
  s.events = recorder->Take();
  return s;
}

// Every (definition, utterance): the word sequences are recognized exactly,
// clean and with noise; the unknown sound leaves the words around it found.
TEST(ExampleNnRecognitionTest, TestUtterancesGiveTheirWordsAndTimes) {
  const std::string dir = EXAMPLE_MODELS_DIR;
  for (const char* definition : kDefinitions) {
    SCOPED_TRACE(definition);
    const std::string pipeline = dir + "/" + definition;
    ResourceManager* raw_manager = nullptr;
    ASSERT_FALSE(CreateResourceManagerFromFile(pipeline, {dir}, &raw_manager));
    std::unique_ptr<ResourceManager> manager(raw_manager);
    EventRecorder recorder;
    {
      ZorbelRecognizer recognizer;
      recognizer.AddCallback(&recorder);
      ASSERT_EQ(recognizer.InitFromFile(pipeline, manager.get()), 0);
      for (const TestUtterance& u : TestUtterances()) {
        SCOPED_TRACE(u.name + ": " + ScriptText(u.script));
        const Utterance audio = Render(u.script, u.options);
        const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
        ASSERT_EQ(spans.size(), u.script.size());
        const Session s = RunSession(&recognizer, &recorder, audio.samples);
        const Hypothesis* top = FinalHypothesis(s);
        if (top == nullptr) continue;
        const std::vector<AlignedWord> words = Words(*top);
        const bool unknown = std::find(u.script.begin(), u.script.end(),
                                       kUnknownSound) != u.script.end();
        if (!unknown) {
          EXPECT_EQ(top->text(), ScriptText(u.script));
          ASSERT_EQ(words.size(), u.script.size());
          for (size_t i = 0; i < words.size(); ++i) {
            ExpectWord(words[i], u.script[i], spans[i]);
          }
        } else {
          ASSERT_FALSE(words.empty()) << top->text();
          ExpectWord(words.front(), u.script.front(), spans.front());
          ExpectWord(words.back(), u.script.back(), spans.back());
        }
      }
    }
  }
}

// A long utterance, past the point where the integer search's running cost
// offset (the sum of every frame's best cost) passes its token ceiling of
// 10000000 (about 7.5 s for the 8-bit DNN): every definition keeps giving
// words to the end.
TEST(ExampleNnRecognitionTest, LongUtteranceGivesItsWordsToTheEnd) {
  const std::string dir = EXAMPLE_MODELS_DIR;
  std::mt19937 random(71);
  std::uniform_int_distribution<int32_t> word(
      0, static_cast<int32_t>(ExampleInventory().words.size()) - 1);
  std::vector<int32_t> script(40);
  for (int32_t& w : script) w = word(random);
  RenderOptions options;
  options.seed = 71;
  const Utterance audio = Render(script, options);
  ASSERT_GT(audio.samples.size(), 20u * kSampleRate);
  const std::vector<std::pair<int64_t, int64_t>> spans = ItemSpans(audio);
  ASSERT_EQ(spans.size(), script.size());
  for (const char* definition : kDefinitions) {
    SCOPED_TRACE(definition);
    const std::string pipeline = dir + "/" + definition;
    ResourceManager* raw_manager = nullptr;
    ASSERT_FALSE(CreateResourceManagerFromFile(pipeline, {dir}, &raw_manager));
    std::unique_ptr<ResourceManager> manager(raw_manager);
    EventRecorder recorder;
    ZorbelRecognizer recognizer;
    recognizer.AddCallback(&recorder);
    ASSERT_EQ(recognizer.InitFromFile(pipeline, manager.get()), 0);
    const Session s = RunSession(&recognizer, &recorder, audio.samples);
    const Hypothesis* top = FinalHypothesis(s);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(), ScriptText(script));
    const std::vector<AlignedWord> words = Words(*top);
    ASSERT_EQ(words.size(), script.size());
    ExpectWord(words.back(), script.back(), spans.back());
  }
}

// The example features: the front end over a rendered word sequence.
std::vector<std::vector<float>> ExampleFeatures() {
  PipelineDef def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(FrontendPipelineText(), &def));
  std::vector<int32_t> script;
  for (const std::string& w : ExampleSentence()) script.push_back(WordIndex(w));
  const Utterance u = Render(script, RenderOptions());
  WavAudio audio;
  audio.channels = 1;
  audio.sample_rate = kSampleRate;
  audio.bits_per_sample = 16;
  audio.pcm.resize(u.samples.size() * 2);
  std::memcpy(audio.pcm.data(), u.samples.data(), audio.pcm.size());
  FrontendRun run;
  run.def = &def;
  run.output_stream = "mfcc";
  std::vector<std::vector<float>> features;
  const Res status = RunFrontend(run, audio, [&features](const Frame& frame) {
    features.push_back(frame.channels[0]);
    return Res();
  });
  EXPECT_TRUE(status.ok()) << status;
  return features;
}

// One small float fully connected net (13 inputs, a LOGISTIC layer of 24,
// a LINEAR layer of 10), written as a DNN model file and as a kefo
// configuration: both engines give the same outputs on the example
// features within float rounding. The DNN core's chain of fused
// multiply-adds and the kefo views' kernels are different code, so a fault
// in either shows.
TEST(ExampleNnRecognitionTest, FullyConnectedNetAgreesAcrossTheTwoEngines) {
  constexpr int kInputs = 13, kHidden = 24, kOutputs = 10;
  const std::vector<float> w1 = kefo::testing::RandomFloats(kHidden * kInputs, 1, 0.1f);
  const std::vector<float> b1 = kefo::testing::RandomFloats(kHidden, 2, 1.0f);
  const std::vector<float> w2 = kefo::testing::RandomFloats(kOutputs * kHidden, 3, 1.0f);
  const std::vector<float> b2 = kefo::testing::RandomFloats(kOutputs, 4, 1.0f);
  const std::string dir = ::testing::TempDir() + "/example_nn_agreement_" +
                          std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  // The DNN model file: input layer, SIGMOID layer, LINEAR output layer.
  dnn_testing::DnnModel dnn;
  dnn.config.set_storage_type(NeuralNetConfig::FLOAT);
  auto add_layer = [&dnn](const char* name, int in, int out, NeuralNetLayer::NonLinearity f,
                          const char* source) {
    NeuralNetLayer* layer = dnn.config.add_layer();
    layer->set_layer_name(name);
    if (in > 0) layer->set_input_dimension(in);
    layer->set_output_dimension(out);
    layer->set_non_linearity(f);
    if (source != nullptr) layer->add_source()->set_layer_name(source);
  };
  add_layer("input", 0, kInputs, NeuralNetLayer::LINEAR, nullptr);
  add_layer("hidden", kInputs, kHidden, NeuralNetLayer::SIGMOID, "input");
  add_layer("output", kHidden, kOutputs, NeuralNetLayer::LINEAR, "hidden");
  dnn.layers.assign(3, dnn_testing::LayerParameters());
  dnn.layers[1].float_weights = w1;
  dnn.layers[1].float_bias = b1;
  dnn.layers[2].float_weights = w2;
  dnn.layers[2].float_bias = b2;
  const std::string dnn_path = dir + "/net.bin";
  ASSERT_TRUE(dnn_testing::WriteDnnModelFile(dnn, dnn_path));
  const std::unique_ptr<NeuralNet> net = NeuralNet::ReadMapped("SlowFloatMatrixCore", dnn_path);
  ASSERT_NE(net, nullptr);

  // The kefo configuration: the same two layers, one row per output.
  auto* hidden =
      kefo::testing::MakeDnn(kInputs, kHidden, kefo::LOGISTIC, kefo::TYPE_FLOAT, {0}, 5).release();
  kefo::testing::FillMatrix(&hidden->weight_matrices[0], kefo::TYPE_FLOAT, w1, 1);
  std::copy(b1.begin(), b1.end(), hidden->biases);
  auto* output =
      kefo::testing::MakeDnn(kHidden, kOutputs, kefo::LINEAR, kefo::TYPE_FLOAT, {0}, 6).release();
  kefo::testing::FillMatrix(&output->weight_matrices[0], kefo::TYPE_FLOAT, w2, 1);
  std::copy(b2.begin(), b2.end(), output->biases);
  std::unique_ptr<kefo::LayerConfig> layers[2] = {
      lstm_testing::WrapLayer(hidden, kefo::kDnn, 0, kefo::kInputLayer, 1),
      lstm_testing::WrapLayer(output, kefo::kDnn, 1, kefo::kOutputLayer, -1)};
  std::unique_ptr<kefo::NeuralNetworkConfig> written = kefo::testing::MakeNetwork(layers, 2);
  written->n_inputs = kInputs;
  written->n_outputs = kOutputs;
  const std::string kefo_path = dir + "/net.kefo";
  ASSERT_TRUE(lstm_testing::WriteFile(kefo_path, kefo::testing::Write(*written)));
  kefo::NeuralNetworkConfig config;
  ASSERT_TRUE(LoadNeuralNetworkConfig(&config, kefo_path).ok());
  std::unique_ptr<kefo::InferenceRunner> runner(
      kefo::InferenceEngine::createRunner(config, 1, 1, 1));
  ASSERT_NE(runner, nullptr);

  const std::vector<std::vector<float>> features = ExampleFeatures();
  ASSERT_GT(features.size(), 100u);
  NeuralNet::Frames frames;
  for (const std::vector<float>& f : features) {
    ASSERT_EQ(f.size(), static_cast<size_t>(kInputs));
    auto frame = std::make_shared<Frame>();
    *frame->MutableFrame() = f;
    frames.push_back(frame);
  }
  const std::shared_ptr<ActivationData> activations = net->ComputeActivations(frames);
  std::vector<std::vector<float>> dnn_outputs(kOutputs);
  for (int k = 0; k < kOutputs; ++k) net->GetOutput(activations, k, &dnn_outputs[k]);

  float largest = 0;
  for (size_t t = 0; t < features.size(); ++t) {
    runner->ClearBatches();
    std::copy(features[t].begin(), features[t].end(), runner->GetInputBuffer(0));
    ASSERT_TRUE(runner->Run());
    const float* y = runner->GetOutputBuffer(0);
    for (int k = 0; k < kOutputs; ++k) {
      ASSERT_EQ(dnn_outputs[k].size(), features.size());
      const float a = dnn_outputs[k][t];
      largest = std::max(largest, std::fabs(a));
      EXPECT_NEAR(y[k], a, 1e-5f * std::max(1.0f, std::fabs(a)))
          << "frame " << t << " output " << k;
    }
  }
  // Not all outputs are saturated or zero: the nets compute something.
  EXPECT_GT(largest, 0.5f);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace example_models
}  // namespace vesko
