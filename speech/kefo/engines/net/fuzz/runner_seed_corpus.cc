/*
 * Builds one small network per weight type and serializes it. The three layers form a chain of
 * widths 3, 4, 3 and 2, in which each layer's output width is the next one's input width. Sized
 * takes a generic layer, replaces its widths and fills it again, so that its arrays and matrices
 * follow the new widths.
 */
#include "speech/kefo/engines/net/fuzz/runner_seed_corpus.h"

#include <memory>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {
namespace {

// A layer of `type` with n_in inputs and n_out outputs, its id, mode and
// one output connection (id 0) to layer `to` (none when negative).
std::unique_ptr<LayerConfig> Sized(int type, int weight_type, int n_in, int n_out, int id,
                                   int mode, int to) {
  std::unique_ptr<LayerConfig> layer = MakeLayer(type, weight_type, 2);
  switch (type) {
    case kLstm: {
      auto* l = static_cast<LstmLayerConfig*>(layer->config);
      l->n_inputs = n_in;
      l->n_cells = n_out;
      // There is no projection here, so the outputs are the cells themselves and both widths must
      // be n_out.
      l->n_outputs = n_out;
      l->has_projection_matrix = false;
      Populate(*LstmLayerConfig::Layout(), l, 2);
      // Set after Populate, so that 0 is the value that stands.
      l->cell_limit = 0;
      break;
    }
    case kDnn: {
      auto* d = static_cast<DnnLayerConfig*>(layer->config);
      d->n_inputs = n_in;
      d->n_outputs = n_out;
      Populate(*DnnLayerConfig::Layout(), d, 1);
      break;
    }
    // Every type other than kLstm and kDnn is cast to the recurrent configuration, so kRecurrent
    // is the only further type that may be passed.
    default: {
      auto* r = static_cast<RecurrentLayerConfig*>(layer->config);
      r->n_inputs = n_in;
      r->n_outputs = n_out;
      r->activation = LINEAR;
      Populate(*RecurrentLayerConfig::Layout(), r, 3);
      break;
    }
  }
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

}  // namespace

std::vector<std::pair<std::string, std::string>> RunnerSeedNetworks() {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    // Each layer's position in the array is also its id, and its connection names the next id. The
    // last layer passes -1 and so gets no connection.
    std::unique_ptr<LayerConfig> layers[3] = {
        Sized(kLstm, weight_type, 3, 4, 0, kInputLayer, 1),
        Sized(kDnn, weight_type, 4, 3, 1, 0, 2),
        Sized(kRecurrent, weight_type, 3, 2, 2, kOutputLayer, -1)};
    std::unique_ptr<NeuralNetworkConfig> net = MakeNetwork(layers, 3);
    WriteOptions options;
    options.minimal = true;
    seeds.emplace_back("runner_" + std::to_string(weight_type), Write(*net, options));
  }
  return seeds;
}

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
