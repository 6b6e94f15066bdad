// The runner with several threads against one thread (label "threads").
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"

namespace kefo {
namespace {

using testing::RandomFloats;

// Gives the layer its place in the graph and hands it back. A negative `to` adds no connection,
// which is how the last layer of the chain is marked here; otherwise a single connection with id 0
// leads to layer `to`.
std::unique_ptr<LayerConfig> WithGraph(std::unique_ptr<LayerConfig> layer, int id, int mode,
                                       int to) {
  layer->id = static_cast<int16_t>(id);
  layer->layer_mode = mode;
  if (to >= 0) {
    layer->n_connections = 1;
    layer->connections = new Connection[1];
    layer->connections[0].id = 0;
    layer->connections[0].to = static_cast<int16_t>(to);
  }
  return layer;
}

std::unique_ptr<LayerConfig> Dnn(int n_inputs, int n_outputs, int weight_type, uint32_t seed) {
  auto layer = std::make_unique<LayerConfig>();
  // The config already held is freed before its pointer is overwritten, or it would leak.
  // release() then hands the new one over as a raw pointer.
  delete layer->config;
  layer->config = testing::MakeDnn(n_inputs, n_outputs, TANH, weight_type, {0}, seed).release();
  layer->config_type = kDnn;
  return layer;
}

// Fully connected 3 → 6, convolution 6 → 4, LSTM 4 → 4 (projection to 2,
// no layer norm), fully connected 2 → 5, SVDF 5 → 2, with float or 8-bit
// weights.
std::unique_ptr<NeuralNetworkConfig> Network(int weight_type) {
  auto conv = testing::MakeLayer(kConvolution, weight_type, 2);
  auto lstm = testing::MakeLayer(kLstm, weight_type, 2);
  auto* l = static_cast<LstmLayerConfig*>(lstm->config);
  // These sizes must chain with the neighbours: 4 inputs from the convolution, 2 outputs into the
  // fully connected 2 → 5. They are in place before Populate runs.
  l->n_inputs = 4;
  l->n_cells = 4;
  l->n_outputs = 2;
  testing::Populate(*LstmLayerConfig::Layout(), l, 3);
  // Set after Populate, so that this value stands whatever was filled in.
  l->version = 2;
  for (KefoMatrix** m : {&l->input_gate_ln_scale_weights_matrix, &l->forget_gate_ln_scale_weights_matrix,
                         &l->cell_ln_scale_weights_matrix, &l->output_gate_ln_scale_weights_matrix}) {
    delete *m;
    *m = nullptr;
  }
  l->cell_limit = 0;
  auto svdf = testing::MakeLayer(kSvdf, weight_type, 2);
  std::unique_ptr<LayerConfig> layers[5] = {
      WithGraph(Dnn(3, 6, weight_type, 1), 0, kInputLayer, 1),
      WithGraph(std::move(conv), 1, 0, 2), WithGraph(std::move(lstm), 2, 0, 3),
      WithGraph(Dnn(2, 5, weight_type, 2), 3, 0, 4),
      WithGraph(std::move(svdf), 4, kOutputLayer, -1)};
  auto net = testing::MakeNetwork(layers, 5);
  // The network's sizes are those of the first layer's input and the last layer's output; the test
  // writes 3 floats and reads 2 per slot.
  net->n_inputs = 3;
  net->n_outputs = 2;
  return net;
}

// 8-bit layers compute their stages on the runner's thread alone, the
// float ones share them out: the same bits either way.
TEST(NeuralNetworkInferenceThreadsTest, ThreeThreadsGiveTheBitsOfOne) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    SCOPED_TRACE(weight_type == TYPE_FLOAT ? "float" : "8-bit");
    auto net = Network(weight_type);
    // The two runners share one network and differ in the third argument alone, 1 against 3.
    std::unique_ptr<NetworkInferenceRunner> one(InferenceEngine::createRunner(*net, 2, 1, 1));
    std::unique_ptr<NetworkInferenceRunner> three(InferenceEngine::createRunner(*net, 2, 3, 1));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    for (int step = 0; step < 20; ++step) {
      for (auto* r : {one.get(), three.get()}) {
        r->ClearBatches();
        for (int slot = 0; slot < 2; ++slot) {
          // The seed depends on step and slot but not on the runner, so both get the same input:
          // step 3, slot 1 uses seed 31 in each.
          const std::vector<float> x = RandomFloats(3, 10 * step + slot);
          std::copy(x.begin(), x.end(), r->GetInputBuffer(slot));
        }
        ASSERT_TRUE(r->Run());
      }
      for (int slot = 0; slot < 2; ++slot) {
        const float* a = one->GetOutputBuffer(slot);
        const std::vector<float> va(a, a + 2);
        const float* b = three->GetOutputBuffer(slot);
        EXPECT_EQ(va, std::vector<float>(b, b + 2)) << "step " << step << " slot " << slot;
      }
    }
    int size_one, size_three;
    // The sizes are fetched ahead of the memcmp below, because the order in which a call's
    // arguments are evaluated is unspecified and size_one is read there as an argument too.
    one->GetStateBuffer(&size_one);
    three->GetStateBuffer(&size_three);
    EXPECT_EQ(size_one, size_three);
    // Comparing bytes is stricter than comparing floats, where 0.0 equals -0.0.
    EXPECT_EQ(std::memcmp(one->GetStateBuffer(&size_one), three->GetStateBuffer(&size_three),
                          size_one),
              0);
  }
}

}  // namespace
}  // namespace kefo
