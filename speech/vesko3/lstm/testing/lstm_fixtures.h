// Test support: small kefo networks (older build) for the LSTM stream and
// resources, and a file writer. Header only.
#ifndef SPEECH_VESKO3_LSTM_TESTING_LSTM_FIXTURES_H_
#define SPEECH_VESKO3_LSTM_TESTING_LSTM_FIXTURES_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace vesko {
namespace lstm_testing {

// Builds complete networks in memory for tests and puts finished bytes on disk. Both network
// builders take the same path: size a raw layer config, overwrite its weights and biases with
// chosen values, let WrapLayer turn it into a graph node, pass the nodes to MakeNetwork, then set
// the network's own input and output counts. Ownership moves along that path, ending in the
// unique_ptr the caller gets. The builders do not serialize; WriteFile takes bytes that are
// already encoded.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write; a failure while
  // flushing also gives false.
  return std::fclose(f) == 0 && ok;
}

// Takes ownership of config, which must match type. A negative to marks a layer that feeds no
// other; otherwise the layer gets one connection, to layer id to.
inline std::unique_ptr<kefo::LayerConfig> WrapLayer(speech_data::DataStruct* config, int type,
                                                    int id, int mode, int to) {
  auto layer = std::make_unique<kefo::LayerConfig>();
  // The config the new layer starts with is freed before its pointer is overwritten, or it would
  // leak.
  delete layer->config;
  layer->config = config;
  layer->config_type = type;
  layer->id = static_cast<int16_t>(id);
  layer->layer_mode = mode;
  if (to >= 0) {
    layer->n_connections = 1;
    layer->connections = new kefo::Connection[1];
    layer->connections[0].id = 0;
    layer->connections[0].to = static_cast<int16_t>(to);
  }
  return layer;
}

// One linear fully connected layer of n inputs and outputs whose output is
// its input: the stream's conversion then sees the frame values themselves.
inline std::unique_ptr<kefo::NeuralNetworkConfig> IdentityNetwork(int n) {
  auto* d = kefo::testing::MakeDnn(n, n, kefo::LINEAR, kefo::TYPE_FLOAT, {0}, 1).release();
  std::vector<float> w(n * n, 0.0f);
  // Only the diagonal is set: for n = 3 that is elements 0, 4 and 8 of 9.
  for (int i = 0; i < n; ++i) w[i * n + i] = 1.0f;
  kefo::testing::FillMatrix(&d->weight_matrices[0], kefo::TYPE_FLOAT, w, 1);
  for (int i = 0; i < n; ++i) d->biases[i] = 0.0f;
  std::unique_ptr<kefo::LayerConfig> layers[1] = {
      WrapLayer(d, kefo::kDnn, 0, kefo::kInputLayer | kefo::kOutputLayer, -1)};
  auto net = kefo::testing::MakeNetwork(layers, 1);
  net->n_inputs = static_cast<int16_t>(n);
  net->n_outputs = static_cast<int16_t>(n);
  return net;
}

// An LSTM of `cells` cells with peepholes (layer 0) and a linear fully
// connected output layer (layer 1), float or 8-bit weights, random weights
// of `seed`.
inline std::unique_ptr<kefo::NeuralNetworkConfig> LstmNetwork(int n_inputs, int cells,
                                                              int n_outputs, int weight_type,
                                                              uint32_t seed = 7) {
  using kefo::testing::FillMatrix;
  using kefo::testing::RandomFloats;
  auto* c = new kefo::LstmLayerConfig();
  c->n_inputs = n_inputs;
  c->n_cells = cells;
  // Outputs equal cells because the output weights matrix is removed below.
  c->n_outputs = cells;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  // Sizes and weight type are set before this call; the arrays and matrices written below are
  // reached through c only after it.
  kefo::testing::Populate(*kefo::LstmLayerConfig::Layout(), c, static_cast<int>(seed));
  c->version = 2;
  c->cell_limit = 0;
  c->input_connection_ids[0] = 0;
  // Scaling by the square root of the fan-in keeps the weighted sums of similar size for any
  // width: 16 inputs give 0.25.
  const float in_scale = 1.0f / std::sqrt(float(n_inputs));
  const float rec_scale = 1.0f / std::sqrt(float(cells));
  for (kefo::KefoMatrix* m : {c->input_to_input_weight_matrices, c->input_to_forget_weight_matrices,
                              c->input_to_cell_weight_matrices,
                              c->input_to_output_weight_matrices}) {
    // Each matrix takes the next seed, so reordering these loops changes the network. From the
    // default 7, the input matrices use 7 to 10, the recurrent ones 11 to 14, the peepholes 15 to
    // 17 and the biases 18.
    FillMatrix(m, weight_type, RandomFloats(cells * n_inputs, seed++, in_scale), 1);
  }
  for (kefo::KefoMatrix* m :
       {c->recurrent_to_input_weights_matrix, c->recurrent_to_forget_weights_matrix,
        c->recurrent_to_cell_weights_matrix, c->recurrent_to_output_weights_matrix}) {
    FillMatrix(m, weight_type, RandomFloats(cells * cells, seed++, rec_scale), 1);
  }
  for (kefo::KefoMatrix* m : {c->input_gate_weights_matrix, c->forget_gate_weights_matrix,
                              c->output_gate_weights_matrix}) {
    // A peephole has one weight per cell, not a cells by cells matrix.
    FillMatrix(m, weight_type, RandomFloats(cells, seed++, 0.5f), 0);
  }
  // The loop goes over the addresses of the members, so that the null lands in the config and no
  // freed pointer stays there.
  for (kefo::KefoMatrix** m :
       {&c->output_weights_matrix, &c->input_gate_ln_scale_weights_matrix,
        &c->forget_gate_ln_scale_weights_matrix, &c->cell_ln_scale_weights_matrix,
        &c->output_gate_ln_scale_weights_matrix}) {
    delete *m;
    *m = nullptr;
  }
  const std::vector<float> b = RandomFloats(4 * cells, seed++, 0.5f);
  // One run of 4 * cells values is written from input_biases on: 128 floats for 32 cells.
  std::copy(b.begin(), b.end(), c->input_biases);
  auto* d = kefo::testing::MakeDnn(cells, n_outputs, kefo::LINEAR, weight_type, {0}, seed)
                .release();
  FillMatrix(&d->weight_matrices[0], weight_type,
             RandomFloats(cells * n_outputs, seed + 1, 1.0f / std::sqrt(float(cells))), 1);
  // Array positions match the layer ids, so the LSTM's connection to 1 reaches the output layer.
  std::unique_ptr<kefo::LayerConfig> layers[2] = {
      WrapLayer(c, kefo::kLstm, 0, kefo::kInputLayer, 1),
      WrapLayer(d, kefo::kDnn, 1, kefo::kOutputLayer, -1)};
  auto net = kefo::testing::MakeNetwork(layers, 2);
  net->n_inputs = static_cast<int16_t>(n_inputs);
  net->n_outputs = static_cast<int16_t>(n_outputs);
  return net;
}

}  // namespace lstm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_TESTING_LSTM_FIXTURES_H_
