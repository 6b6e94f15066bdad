/*
 * Decides whether a network configuration can be run with a given number of threads, logging the
 * first broken rule and returning false, or returning true when none is broken. Each layer is
 * first reduced to a common Shape of widths, version, weight type and input ids, on which the
 * graph rules work without knowing the layer type. The passes build on each other: ids are unique
 * and connection targets exist before the graph is ordered, and the graph has no cycle before a
 * run is simulated. Weights and biases are checked last, by one function per kind of layer. The
 * configuration is only read.
 */
#include "speech/kefo/engines/net/impl/network_validation.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace {

// What the graph rules need of one layer.
struct Shape {
  int64_t n_inputs = 0;
  int64_t n_outputs = 0;
  int version = 0;
  int weight_type = -1;
  std::vector<int> input_ids;
};

// A null array gives an empty list whatever n says. Such a layer is refused later, as soon as it
// is an input layer or a connection leads to it.
std::vector<int> Ids(const int16_t* ids, int n) {
  std::vector<int> v;
  for (int i = 0; i < n && ids != nullptr; ++i) v.push_back(ids[i]);
  return v;
}

// Works for any configuration struct that has these field names; the layer configurations need no
// common base for it.
template <typename C>
Shape PlainShape(const C& c) {
  return Shape{c.n_inputs, c.n_outputs, c.version, c.weight_type,
               Ids(c.input_connection_ids, c.n_input_connections)};
}

// The cast follows config_type alone, so config must be non-null and point to the struct that the
// tag names; ValidateNetwork checks the pointer and the tag's range first. A type without a case,
// which includes those compiled out under KEFO_ENGINE_V2, gets the default Shape and is then
// refused for its version.
Shape ShapeOf(const LayerConfig& layer) {
  switch (layer.config_type) {
    case kLstm:
      return PlainShape(*static_cast<const LstmLayerConfig*>(layer.config));
    case kDnn:
      return PlainShape(*static_cast<const DnnLayerConfig*>(layer.config));
    case kRecurrent:
      return PlainShape(*static_cast<const RecurrentLayerConfig*>(layer.config));
    case kConvolution:
      return PlainShape(*static_cast<const ConvolutionLayerConfig*>(layer.config));
    case kDnnWithAuxInput: {
      const auto& c = *static_cast<const DnnWithAuxInputLayerConfig*>(layer.config);
      Shape s = PlainShape(c.base_dnn);
      // The outer and the base configuration each carry a version, and the lower one counts: 3
      // outside and 1 inside give 1, which is refused.
      s.version = std::min<int>(c.version, c.base_dnn.version);
      // The base weights and the auxiliary matrix must share one storage type. -1 turns a mismatch
      // into the weight type error.
      if (c.weight_type != c.base_dnn.weight_type) s.weight_type = -1;
      return s;
    }
#if !defined(KEFO_ENGINE_V2)
    case kEmbedding: {
      const auto& c = *static_cast<const EmbeddingLayerConfig*>(layer.config);
      const auto& b = c.base_config;
      // The input width is the number of sparse inputs, not the base configuration's n_inputs.
      // With west_input the outputs of all sparse inputs count side by side: 16 outputs and 4
      // sparse inputs give a width of 64, otherwise 16. The cast comes before the multiplication
      // so that it is done in 64 bits.
      return Shape{c.n_sparse_inputs,
                   c.west_input ? int64_t{b.n_outputs} * c.n_sparse_inputs : b.n_outputs,
                   std::min<int>(c.version, b.version), b.weight_type,
                   Ids(b.input_connection_ids, b.n_input_connections)};
    }
    case kSparseOutputDnn: {
      const auto& c = *static_cast<const SparseOutputDnnLayerConfig*>(layer.config);
      const auto& b = c.base_config;
      // The layers after this one, and the network's output, are held to the sparse width instead
      // of the base layer's n_outputs.
      return Shape{b.n_inputs, c.n_sparse_outputs, std::min<int>(c.version, b.version),
                   b.weight_type, Ids(b.input_connection_ids, b.n_input_connections)};
    }
    case kSvdf:
      return PlainShape(*static_cast<const SvdfLayerConfig*>(layer.config));
#endif
    default:
      return Shape{};
  }
}

// A matrix that is present with its values in the layer's storage type.
bool Usable(const KefoMatrix* m, int weight_type) {
  return m != nullptr && m->MatrixValuesInitialized() && m->storage_type() == weight_type;
}

// Returns false in every case, so that a caller can log and reject in one return statement.
bool Fail(int id, const std::string& rule) {
  LOG(ERROR) << "Invalid network: layer " << id << ": " << rule;
  return false;
}

// In an older build every matrix counts as type 1, so the rules against mixed types hold
// trivially.
int QuantizationType(const KefoMatrix* m) { return kOlderBuild ? 1 : m->quantization_type; }

// Gate arrays are ordered input, forget, cell, output. With coupled gates the forget gate needs no
// weights of its own, so index 1 is skipped throughout. The presence checks come first because the
// quantization rules at the end dereference the same matrices.
bool ValidateLstm(const LstmLayerConfig& c, int id, int num_threads) {
  const int wt = c.weight_type;
  const bool coupled = c.couple_input_forget_gates;
  // Without a projection nothing maps the cells to another width: 512 cells with 128 outputs are
  // accepted only with a projection matrix.
  if (!c.has_projection_matrix && c.n_cells != c.n_outputs) {
    return Fail(id, "an LSTM without projection needs n_cells == n_outputs");
  }
  if (c.input_biases == nullptr && c.n_cells > 0) return Fail(id, "LSTM input biases missing");
  const KefoMatrix* gates[4] = {c.input_to_input_weight_matrices,
                                c.input_to_forget_weight_matrices,
                                c.input_to_cell_weight_matrices,
                                c.input_to_output_weight_matrices};
  for (int g = 0; g < 4; ++g) {
    if (g == 1 && coupled) continue;
    // With no input connections the arrays are not touched and may be null.
    for (int i = 0; i < c.n_input_connections; ++i) {
      if (gates[g] == nullptr || !Usable(&gates[g][i], wt)) {
        return Fail(id, "an LSTM input weight matrix is missing or of another storage type");
      }
    }
  }
  const KefoMatrix* recurrent[4] = {
      c.recurrent_to_input_weights_matrix, c.recurrent_to_forget_weights_matrix,
      c.recurrent_to_cell_weights_matrix, c.recurrent_to_output_weights_matrix};
  for (int g = 0; g < 4; ++g) {
    if (g == 1 && coupled) continue;
    if (!Usable(recurrent[g], wt)) {
      return Fail(id, "an LSTM recurrent weight matrix is missing or of another storage type");
    }
  }
  if (c.has_projection_matrix &&
      (!Usable(c.output_weights_matrix, wt) || (c.output_biases == nullptr && c.n_outputs > 0))) {
    return Fail(id, "the LSTM projection matrix or its biases are missing");
  }
  if (c.use_peephole_connections) {
    // The cell has no peephole vector, so this array has three entries; index 1 is again the
    // forget gate.
    const KefoMatrix* p[3] = {c.input_gate_weights_matrix, c.forget_gate_weights_matrix,
                              c.output_gate_weights_matrix};
    for (int k = 0; k < 3; ++k) {
      if (k == 1 && coupled) continue;
      if (!Usable(p[k], wt)) return Fail(id, "an LSTM peephole vector is missing");
    }
  }
  // True only when every needed scale vector is present; a partial set counts as no layer
  // normalisation.
  const bool layer_norm =
      !kOlderBuild && c.input_gate_ln_scale_weights_matrix != nullptr &&
      c.cell_ln_scale_weights_matrix != nullptr &&
      c.output_gate_ln_scale_weights_matrix != nullptr &&
      (coupled || c.forget_gate_ln_scale_weights_matrix != nullptr);
  if (layer_norm && num_threads >= 2) {
    return Fail(id, "a layer-normalised LSTM cannot run with " + std::to_string(num_threads) +
                        " threads");
  }
  if (wt == TYPE_UINT8) {
    // Each quantized vector is multiplied with matrices of one type.
    for (int i = 0; i < c.n_input_connections; ++i) {
      // The output gate's matrix, index 3, serves as the reference for the other three. The rule
      // holds within one connection: connection 0 may use one type throughout and connection 1
      // another.
      const int type = QuantizationType(&c.input_to_output_weight_matrices[i]);
      for (int g = 0; g < 3; ++g) {
        if (g == 1 && coupled) continue;
        if (QuantizationType(&gates[g][i]) != type) {
          return Fail(id, "LSTM input matrices of one connection mix quantization types");
        }
      }
    }
    const int type = QuantizationType(c.recurrent_to_output_weights_matrix);
    for (int g = 0; g < 3; ++g) {
      if (g == 1 && coupled) continue;
      if (QuantizationType(recurrent[g]) != type) {
        return Fail(id, "LSTM recurrent matrices mix quantization types");
      }
    }
  }
  return true;
}

// Beside one weight matrix per input connection, the layer needs a single matrix for its own
// previous output. Biases may be null only when there are no outputs.
bool ValidateRecurrent(const RecurrentLayerConfig& c, int id) {
  if (c.activation != LINEAR && c.activation != RECTIFIED_LINEAR) {
    return Fail(id, "a recurrent layer's activation must be LINEAR or RECTIFIED_LINEAR");
  }
  for (int i = 0; i < c.n_input_connections; ++i) {
    if (c.weight_matrices == nullptr || !Usable(&c.weight_matrices[i], c.weight_type)) {
      return Fail(id, "a recurrent input weight matrix is missing");
    }
  }
  if (!Usable(c.recurrent_weight_matrix, c.weight_type)) {
    return Fail(id, "the recurrent weight matrix is missing");
  }
  if (c.biases == nullptr && c.n_outputs > 0) return Fail(id, "recurrent biases missing");
  return true;
}

// Also run on the base configuration of layers with an auxiliary input and of sparse-output
// layers, so c.n_outputs is then the base layer's width.
bool ValidateDnn(const DnnLayerConfig& c, int id) {
  for (int i = 0; i < c.n_input_connections; ++i) {
    if (c.weight_matrices == nullptr || !Usable(&c.weight_matrices[i], c.weight_type)) {
      return Fail(id, "a fully connected weight matrix is missing");
    }
  }
  if (c.biases == nullptr && c.n_outputs > 0) return Fail(id, "fully connected biases missing");
  return true;
}

bool ValidateConvolution(const ConvolutionLayerConfig& c, int id) {
  const int64_t f = c.filter_dimension, k = c.n_filters, n = c.n_convolutions,
                p = c.pooling_dimension;
  // p < 1 is tested before n % p, which keeps a zero from being a divisor. With 40 inputs and a
  // filter of 8 there are at most 33 convolutions; pooling by 3 leaves 11 positions, and 64
  // filters then require n_outputs = 704.
  if (f < 1 || k < 1 || n < 1 || p < 1 || n > int64_t{c.n_inputs} - f + 1 || n % p != 0 ||
      int64_t{c.n_outputs} != k * (n / p)) {
    return Fail(id, "the convolution needs 1 <= n_convolutions <= n_inputs - filter_dimension + "
                    "1, a pooling_dimension dividing n_convolutions and n_outputs = n_filters "
                    "x n_convolutions / pooling_dimension");
  }
  // No exception for null biases here: the rule above has already made n_outputs at least 1.
  if (!Usable(c.filter_matrix, c.weight_type) || c.biases == nullptr) {
    return Fail(id, "the convolution filters or biases are missing");
  }
  return true;
}

#if !defined(KEFO_ENGINE_V2)
// Feature weights come one matrix per input connection, the time weights as one matrix for the
// whole layer.
bool ValidateSvdf(const SvdfLayerConfig& c, int id) {
  if (c.activation < 0 || c.activation > 5) {
    return Fail(id, "an SVDF activation must be 0 to 5");
  }
  for (int i = 0; i < c.n_input_connections; ++i) {
    if (c.feature_weight_matrices == nullptr ||
        !Usable(&c.feature_weight_matrices[i], c.weight_type)) {
      return Fail(id, "an SVDF feature weight matrix is missing");
    }
  }
  if (!Usable(c.time_weight_matrix, c.weight_type) || (c.biases == nullptr && c.n_outputs > 0)) {
    return Fail(id, "the SVDF time weights or biases are missing");
  }
  return true;
}
#endif

}  // namespace

bool ValidateNetwork(const NeuralNetworkConfig& config, int num_threads) {
  if (num_threads < 1) {
    LOG(ERROR) << "Invalid network runner: num_threads " << num_threads << " is below 1";
    return false;
  }
  // Both maps get the same keys in the loop below, so later passes look up one by the ids of the
  // other. Ordered maps make the passes go by ascending id, so the error reported does not depend
  // on the order of the layers in the configuration.
  std::map<int, const LayerConfig*> by_id;
  std::map<int, Shape> shapes;
  for (int32_t i = 0; i < config.layers_size; ++i) {
    // A null layers array makes the first entry count as missing. With layers_size 0 the loop does
    // nothing, and the count of output layers refuses the network.
    const LayerConfig* layer = config.layers == nullptr ? nullptr : config.layers[i];
    if (layer == nullptr || layer->config == nullptr) {
      LOG(ERROR) << "Invalid network: layer " << i << " has no configuration";
      return false;
    }
    const int id = layer->id;
    // Has to come before ShapeOf, which chooses its cast by this value.
    if (layer->config_type < 0 || layer->config_type >= kNumLayerTypes) {
      return Fail(id, "unknown layer configuration type " + std::to_string(layer->config_type));
    }
    if (id < 0) return Fail(id, "layer ids must be 0 or more");
    if (!by_id.emplace(id, layer).second) return Fail(id, "the layer id is used twice");
    Shape s = ShapeOf(*layer);
    if (s.version < 2) return Fail(id, "the layer configuration version must be 2 or more");
    if (s.weight_type != TYPE_FLOAT && s.weight_type != TYPE_UINT8) {
      return Fail(id, "no layer factory for its weight type");
    }
    shapes[id] = std::move(s);
  }
  // Input and output layers.
  int outputs = 0, inputs = 0;
  for (const auto& [id, layer] : by_id) {
    // layer_mode is a set of bits, so a single layer can be counted both as input and as output.
    if ((layer->layer_mode & kOutputLayer) != 0) ++outputs;
    if ((layer->layer_mode & kInputLayer) != 0) ++inputs;
  }
  if (outputs != 1 || inputs < 1) {
    LOG(ERROR) << "Invalid network: it needs exactly one output layer (has " << outputs
               << ") and at least one input layer (has " << inputs << ")";
    return false;
  }
  for (const auto& [id, layer] : by_id) {
    const Shape& s = shapes[id];
    if ((layer->layer_mode & kOutputLayer) != 0 && s.n_outputs != config.n_outputs) {
      return Fail(id, "the output layer's width differs from the network's n_outputs");
    }
    if ((layer->layer_mode & kInputLayer) != 0) {
      if (s.input_ids.empty()) return Fail(id, "an input layer needs an input connection id");
      // Several input layers are allowed, but each takes the full network input.
      if (s.n_inputs != config.n_inputs) {
        return Fail(id, "the input layer's width differs from the network's n_inputs");
      }
    }
  }
  // Connections name layers.
  for (const auto& [id, layer] : by_id) {
    for (int k = 0; k < layer->n_connections; ++k) {
      const int to = layer->connections[k].to;
      if (shapes.find(to) == shapes.end()) {
        return Fail(id, "connection to layer " + std::to_string(to) + ", which does not exist");
      }
    }
  }
  // No cycle (Kahn's order over the connections).
  std::map<int, int> indegree;
  for (const auto& [id, layer] : by_id) {
    for (int k = 0; k < layer->n_connections; ++k) ++indegree[layer->connections[k].to];
  }
  std::deque<int> ready;
  for (const auto& [id, layer] : by_id) {
    if (indegree[id] == 0) ready.push_back(id);
  }
  size_t ordered = 0;
  while (!ready.empty()) {
    const int id = ready.front();
    ready.pop_front();
    ++ordered;
    const LayerConfig* layer = by_id[id];
    for (int k = 0; k < layer->n_connections; ++k) {
      if (--indegree[layer->connections[k].to] == 0) ready.push_back(layer->connections[k].to);
    }
  }
  if (ordered != by_id.size()) {
    LOG(ERROR) << "Invalid network: the layer graph has a cycle";
    return false;
  }
  // Connection ids and widths.
  for (const auto& [id, layer] : by_id) {
    for (int k = 0; k < layer->n_connections; ++k) {
      const Connection& c = layer->connections[k];
      const auto to = shapes.find(c.to);
      const std::vector<int>& ids = to->second.input_ids;
      if (std::find(ids.begin(), ids.end(), c.id) == ids.end()) {
        return Fail(id, "connection id " + std::to_string(c.id) +
                            " is not an input connection id of layer " + std::to_string(c.to));
      }
      // Each connection has to fill the target's whole n_inputs, so layers that feed the same
      // target must all be equally wide.
      if (shapes[id].n_outputs != to->second.n_inputs) {
        return Fail(id, "its n_outputs differs from n_inputs of layer " + std::to_string(c.to));
      }
    }
  }
  // The graph walk of a run: every layer computed at most once, the output
  // layer computed.
  std::map<int, std::set<int>> received;
  std::map<int, int> computed;
  std::deque<int> queue;
  for (const auto& [id, layer] : by_id) {
    if ((layer->layer_mode & kInputLayer) == 0) continue;
    // An input layer counts as computed from the start, without waiting for any connection.
    ++computed[id];
    queue.push_back(id);
  }
  while (!queue.empty()) {
    const int id = queue.front();
    queue.pop_front();
    const LayerConfig* layer = by_id[id];
    for (int k = 0; k < layer->n_connections; ++k) {
      const Connection& c = layer->connections[k];
      std::set<int>& got = received[c.to];
      got.insert(c.id);
      // The set holds distinct ids, so a layer that lists the same input id twice can never reach
      // the count and stays uncomputed.
      if (got.size() != shapes[c.to].input_ids.size()) continue;
      got.clear();
      // This can happen without a cycle: two connections with the same id into a layer with one
      // input id complete its set twice, and an input layer that other layers also feed is
      // computed a second time.
      if (++computed[c.to] > 1) return Fail(c.to, "the layer graph has a cycle");
      queue.push_back(c.to);
    }
  }
  for (const auto& [id, layer] : by_id) {
    // Fails when some layer on the way still waits for an id that no connection delivers. Other
    // layers may stay unreached.
    if ((layer->layer_mode & kOutputLayer) != 0 && computed[id] == 0) {
      return Fail(id, "the output layer is not reached from the input layers");
    }
  }
  // Layer types.
  for (const auto& [id, layer] : by_id) {
    bool ok = true;
    switch (layer->config_type) {
      case kLstm:
        ok = ValidateLstm(*static_cast<const LstmLayerConfig*>(layer->config), id, num_threads);
        break;
      case kRecurrent:
        ok = ValidateRecurrent(*static_cast<const RecurrentLayerConfig*>(layer->config), id);
        break;
      case kDnn:
        ok = ValidateDnn(*static_cast<const DnnLayerConfig*>(layer->config), id);
        break;
      case kDnnWithAuxInput: {
        const auto& c = *static_cast<const DnnWithAuxInputLayerConfig*>(layer->config);
        ok = ValidateDnn(c.base_dnn, id);
        // Tested only when the base layer passed, so that a single error is logged. ShapeOf has
        // already made the two weight types equal.
        if (ok && !Usable(c.auxiliary_weight_matrix, c.weight_type)) {
          ok = Fail(id, "the auxiliary weight matrix is missing");
        }
        break;
      }
      case kConvolution:
        ok = ValidateConvolution(*static_cast<const ConvolutionLayerConfig*>(layer->config), id);
        break;
#if !defined(KEFO_ENGINE_V2)
      case kSvdf:
        ok = ValidateSvdf(*static_cast<const SvdfLayerConfig*>(layer->config), id);
        break;
      case kSparseOutputDnn: {
        const auto& c = *static_cast<const SparseOutputDnnLayerConfig*>(layer->config);
        if (c.base_config.activation == LOG_SOFTMAX) {
          ok = Fail(id, "a sparse-output layer cannot have a LOG_SOFTMAX activation");
        } else {
          // Biases are required by the base layer's own n_outputs, not by the number of sparse
          // outputs.
          ok = ValidateDnn(c.base_config, id);
        }
        break;
      }
#endif
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
