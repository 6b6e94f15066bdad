// The acoustic-model sized kefo network of the runner benchmarks: five LSTM
// layers (768 cells, projection 256, 40 inputs to the first) and a fully
// connected output of 8,000 units, float or 8-bit weights. Header only; it
// compiles in either build of the engine.
#ifndef BENCH_KEFO_BENCH_NETWORK_H_
#define BENCH_KEFO_BENCH_NETWORK_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace kefo_bench {

using kefo::testing::FillMatrix;
using kefo::testing::RandomFloats;

// Builds a network of random weights on the first request for a weight type and hands out the same
// object on later ones. Network calls Lstm for layers 0 to 4, puts a linear output layer with id 5
// behind them and lets MakeNetwork join the six. Each layer's output width is the next one's input
// width: 40 in, 256 between layers, 8000 out. Fixed seeds feed the weights, so a layer asks for
// the same random values in each run.
constexpr int kLayers = 5, kCells = 768, kProjection = 256, kInputs = 40, kOutputs = 8000;

// Takes the address of the field, so that the owner's own pointer becomes null and is not left
// dangling. A null field is fine, as deleting null does nothing.
inline void Drop(kefo::KefoMatrix** m) {
  delete *m;
  *m = nullptr;
}

inline std::unique_ptr<kefo::LayerConfig> Lstm(int n_inputs, int weight_type, int id) {
  auto* c = new kefo::LstmLayerConfig();
  c->n_inputs = n_inputs;
  c->n_cells = kCells;
  c->n_outputs = kProjection;
  c->has_projection_matrix = true;
  c->use_peephole_connections = false;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  kefo::testing::Populate(*kefo::LstmLayerConfig::Layout(), c, id);
  c->version = 2;
  c->cell_limit = 0;
  c->input_connection_ids[0] = 0;
  // Nine matrices take seeds 10 * id to 10 * id + 8 and the biases take 10 * id + 9, so layers
  // never share a seed: layer 1 uses 10 to 19, layer 2 starts at 20.
  uint32_t seed = 10 * id;
  // Scaling by one over the root of the fan-in keeps sums of similar size whatever the width:
  // about 0.158 for 40 inputs, 0.0625 for 256.
  const float in_scale = 1.0f / std::sqrt(float(n_inputs));
  const float rec_scale = 1.0f / std::sqrt(float(kProjection));
  for (kefo::KefoMatrix* m : {c->input_to_input_weight_matrices, c->input_to_forget_weight_matrices,
                              c->input_to_cell_weight_matrices,
                              c->input_to_output_weight_matrices}) {
    FillMatrix(m, weight_type, RandomFloats(kCells * n_inputs, seed++, in_scale), 1);
  }
  for (kefo::KefoMatrix* m :
       {c->recurrent_to_input_weights_matrix, c->recurrent_to_forget_weights_matrix,
        c->recurrent_to_cell_weights_matrix, c->recurrent_to_output_weights_matrix}) {
    FillMatrix(m, weight_type, RandomFloats(kCells * kProjection, seed++, rec_scale), 1);
  }
  FillMatrix(c->output_weights_matrix, weight_type,
             RandomFloats(kProjection * kCells, seed++, 1.0f / std::sqrt(float(kCells))), 1);
  for (kefo::KefoMatrix** m :
       {&c->input_gate_weights_matrix, &c->forget_gate_weights_matrix,
        &c->output_gate_weights_matrix, &c->input_gate_ln_scale_weights_matrix,
        &c->forget_gate_ln_scale_weights_matrix, &c->cell_ln_scale_weights_matrix,
        &c->output_gate_ln_scale_weights_matrix}) {
    Drop(m);
  }
  const std::vector<float> b = RandomFloats(4 * kCells, seed, 0.1f);
  // Writes 4 * 768 = 3072 floats from input_biases onward, so that pointer must head room for all
  // of them.
  std::copy(b.begin(), b.end(), c->input_biases);
  auto layer = std::make_unique<kefo::LayerConfig>();
  // Frees whatever config the layer already holds before the pointer is replaced; otherwise it
  // would leak.
  delete layer->config;
  layer->config = c;
  layer->config_type = kefo::kLstm;
  layer->id = static_cast<int16_t>(id);
  layer->layer_mode = id == 0 ? kefo::kInputLayer : 0;
  layer->n_connections = 1;
  layer->connections = new kefo::Connection[1];
  layer->connections[0].id = 0;
  // The layers form a chain: layer 4 points to 5, the id Network gives the output layer.
  layer->connections[0].to = static_cast<int16_t>(id + 1);
  return layer;
}

// The network, built once per weight type and kept for the process.
inline const kefo::NeuralNetworkConfig& Network(int weight_type) {
  static std::unique_ptr<kefo::NeuralNetworkConfig> nets[2];
  // weight_type is used as an index, so it must be 0 or 1.
  auto& net = nets[weight_type];
  if (net == nullptr) {
    std::unique_ptr<kefo::LayerConfig> layers[kLayers + 1];
    for (int i = 0; i < kLayers; ++i) layers[i] = Lstm(i == 0 ? kInputs : kProjection, weight_type, i);
    auto dnn = std::make_unique<kefo::LayerConfig>();
    delete dnn->config;
    auto* d = kefo::testing::MakeDnn(kProjection, kOutputs, kefo::LINEAR, weight_type, {0}, 99)
                  .release();
    // One row per output, the layout the 8-bit GEMM takes.
    FillMatrix(&d->weight_matrices[0], weight_type,
               RandomFloats(kProjection * kOutputs, 98, 1.0f / 16), 1);
    dnn->config = d;
    dnn->config_type = kefo::kDnn;
    dnn->id = kLayers;
    dnn->layer_mode = kefo::kOutputLayer;
    layers[kLayers] = std::move(dnn);
    net = kefo::testing::MakeNetwork(layers, kLayers + 1);
    net->n_inputs = kInputs;
    net->n_outputs = kOutputs;
  }
  return *net;
}

}  // namespace kefo_bench

#endif  // BENCH_KEFO_BENCH_NETWORK_H_
