/*
 * Upgrades a loaded network configuration in place, one version per pass, until it reaches the
 * target version. Going from 0 to 1 changes only the number; 1 to 2 links the flat list of layers
 * into a chain and copies the obsolete weight arrays into matrices; 2 to 3 marks 8-bit matrices
 * with a quantization type. The merge helpers set a structure's counts first, then allocate fields
 * by schema id, then fill them, and that order matters. A failing step returns false and may leave
 * the configuration partly changed, with its version number not yet raised.
 */
#include "speech/kefo/engines/net/network_config_updater.h"

#include <cstring>

#include "base/logging.h"
#include "speech/kefo/engines/net/network_config_schema.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

namespace {

// A precondition of the merge that a broken file can violate: reported,
// and the step fails.
#define KEFO_MERGE_REQUIRE(condition)                    \
  if (!(condition)) {                                    \
    LOG(ERROR) << "Check failed: " #condition " ";        \
    return false;                                        \
  }

// Gives a new matrix its values from a version-1 array: storage type
// weight_type, the float array for TYPE_FLOAT and the byte array otherwise,
// and the array's range. A matrix whose array is absent keeps zeros.
bool FillMatrix(KefoMatrix* m, int32_t weight_type, const float* floats,
                const uint8_t* bytes, float range_min, float range_max) {
  // Must come before AllocateValues, which takes the element width from the storage type.
  m->set_storage_type(weight_type);
  if (!m->AllocateValues()) return false;
  // Byte count, not element count: a 4 x 3 TYPE_FLOAT matrix gives 48. The product can't overflow,
  // since AllocateValues has just bounded it by kMaxArrayBytes.
  const size_t n = static_cast<size_t>(m->size()) * BytesPerElement(weight_type);
  // Types other than the two known ones have already failed in AllocateValues, so the byte array
  // is chosen only for TYPE_UINT8.
  const void* source = weight_type == TYPE_FLOAT ? static_cast<const void*>(floats)
                                                 : static_cast<const void*>(bytes);
  // A non-null source was read with this matrix's element count: both
  // follow the same dimension fields, which cannot change after the read.
  if (n != 0) {
    if (source != nullptr) {
      std::memcpy(m->mutable_raw_values(), source, n);
    } else {
      std::memset(m->mutable_raw_values(), 0, n);
    }
  }
  m->range_min = range_min;
  m->range_max = range_max;
  return true;
}

// The id is the field's schema number in T's layout, not a position. Success doesn't promise a
// non-null field, because a size rule may give 0; see the forget group in MergeLstm.
template <typename T>
bool Alloc(T* s, uint8_t id) {
  return schema::AllocateField(*T::Layout(), s, id);
}

// One input connection with id `layer`, one weight matrix from the obsolete
// weights, one-element dot ranges: shared by the DNN and recurrent layers.
template <typename T>
bool MergeWeights(T* c, int16_t layer, uint8_t ids, uint8_t matrices, uint8_t dmin,
                  uint8_t dmax) {
  // Version and connection count are set before the allocations, which size fields from the
  // structure's current contents. The writes to element 0 below rely on that count of 1.
  c->version = 2;
  c->n_input_connections = 1;
  if (!Alloc(c, ids) || !Alloc(c, matrices) || !Alloc(c, dmin) || !Alloc(c, dmax)) {
    return false;
  }
  // This matches the connection made in MergeDefaultLayers: layer 0's outgoing connection has id
  // 1, and layer 1 lists 1 here. Layer 0 lists 0, an id that none of those connections carries.
  c->input_connection_ids[0] = layer;
  c->weight_dot_input_min[0] = c->OBSOLETE_weight_dot_input_min;
  c->weight_dot_input_max[0] = c->OBSOLETE_weight_dot_input_max;
  // FillMatrix doesn't attach the matrix, so its dimension functions must be in place by now. An
  // unattached matrix has size 0 and would be filled with nothing, without an error.
  return FillMatrix(&c->weight_matrices[0], c->weight_type, c->OBSOLETE_weights,
                    c->OBSOLETE_weights_uint8, c->OBSOLETE_weights_range_min,
                    c->OBSOLETE_weights_range_max);
}

// Follows the same pattern as MergeWeights, but with a separate set of matrices and dot ranges for
// each gate, so the work is done by macros that paste the gate's name into the field names.
bool MergeLstm(LstmLayerConfig* l, int16_t layer) {
  l->version = 2;
  l->n_input_connections = 1;
  if (!Alloc(l, 82)) return false;
  l->input_connection_ids[0] = layer;
  // One weight type covers all matrices of the layer; there is no choice per gate.
  const int32_t wt = l->weight_type;
  // The input-to-gate groups; the coupled forget gate's allocations give
  // nothing (its size rule is 0).
#define KEFO_MERGE_INPUT_GROUP(G, m, dmin, dmax)                                   \
  if (!Alloc(l, m) || !Alloc(l, dmin) || !Alloc(l, dmax)) return false;            \
  if (l->input_to_##G##_weight_matrices != nullptr) {                              \
    if (!FillMatrix(&l->input_to_##G##_weight_matrices[0], wt,                     \
                    l->OBSOLETE_input_to_##G##_weights,                            \
                    l->OBSOLETE_input_to_##G##_weights_uint8,                      \
                    l->OBSOLETE_input_to_##G##_weights_range_min,                  \
                    l->OBSOLETE_input_to_##G##_weights_range_max)) {               \
      return false;                                                                \
    }                                                                              \
    l->input_to_##G##_dot_input_min[0] = l->OBSOLETE_input_to_##G##_dot_input_min; \
    l->input_to_##G##_dot_input_max[0] = l->OBSOLETE_input_to_##G##_dot_input_max; \
  }
  // The numbers are the schema ids of the group's matrices, dot minimums and dot maximums, in that
  // order. The null test on the matrices also guards the writes to the two dot arrays.
  KEFO_MERGE_INPUT_GROUP(input, 83, 84, 85)
  KEFO_MERGE_INPUT_GROUP(forget, 86, 87, 88)
  KEFO_MERGE_INPUT_GROUP(cell, 89, 90, 91)
  KEFO_MERGE_INPUT_GROUP(output, 92, 93, 94)
#undef KEFO_MERGE_INPUT_GROUP
#define KEFO_MERGE_MATRIX(id, matrix, obsolete)                                    \
  if (!Alloc(l, id) ||                                                             \
      !FillMatrix(l->matrix, wt, l->obsolete, l->obsolete##_uint8,                 \
                  l->obsolete##_range_min, l->obsolete##_range_max)) {             \
    return false;                                                                  \
  }
  KEFO_MERGE_MATRIX(96, recurrent_to_input_weights_matrix, OBSOLETE_recurrent_to_input_weights)
  KEFO_MERGE_MATRIX(97, recurrent_to_forget_weights_matrix, OBSOLETE_recurrent_to_forget_weights)
  KEFO_MERGE_MATRIX(98, recurrent_to_cell_weights_matrix, OBSOLETE_recurrent_to_cell_weights)
  KEFO_MERGE_MATRIX(99, recurrent_to_output_weights_matrix, OBSOLETE_recurrent_to_output_weights)
  KEFO_MERGE_MATRIX(100, output_weights_matrix, OBSOLETE_output_weights)
  KEFO_MERGE_MATRIX(101, input_gate_weights_matrix, OBSOLETE_input_gate_weights)
  KEFO_MERGE_MATRIX(102, forget_gate_weights_matrix, OBSOLETE_forget_gate_weights)
  KEFO_MERGE_MATRIX(103, output_gate_weights_matrix, OBSOLETE_output_gate_weights)
#undef KEFO_MERGE_MATRIX
  return true;
}

// Ids 19 to 22 are the connection ids, input matrices, dot minimums and dot maximums that
// MergeWeights expects; 24 is the recurrent matrix, which exists once per layer and not per
// connection.
bool MergeRecurrent(RecurrentLayerConfig* r, int16_t layer) {
  if (!MergeWeights(r, layer, 19, 20, 21, 22) || !Alloc(r, 24)) return false;
  return FillMatrix(r->recurrent_weight_matrix, r->weight_type, r->OBSOLETE_recurrent_weights,
                    r->OBSOLETE_recurrent_weights_uint8,
                    r->OBSOLETE_recurrent_weights_range_min,
                    r->OBSOLETE_recurrent_weights_range_max);
}

// Doesn't go through MergeWeights because this layer gets a single filter matrix instead of an
// array, and no dot ranges are carried over.
bool MergeConvolution(ConvolutionLayerConfig* c, int16_t layer) {
  c->version = 2;
  c->n_input_connections = 1;
  if (!Alloc(c, 16) || !Alloc(c, 18)) return false;
  c->input_connection_ids[0] = layer;
  return FillMatrix(c->filter_matrix, c->weight_type, c->OBSOLETE_filters,
                    c->OBSOLETE_filters_uint8, c->OBSOLETE_filters_range_min,
                    c->OBSOLETE_filters_range_max);
}

// Version 1 to 2: the chain of layers gets ids, connections and matrices.
bool MergeDefaultLayers(NeuralNetworkConfig* config) {
  // Freshly built objects supply the expected untouched values. A version 1 file whose layers
  // already carry ids or connections is refused instead of being overwritten.
  const LayerConfig default_layer;
  const Connection default_connection;
  for (int32_t i = 0; i < config->layers_size; ++i) {
    LayerConfig* layer = config->layers[i];
    KEFO_MERGE_REQUIRE(config->layers[i]->id == default_layer.id);
    layer->id = static_cast<int16_t>(i);
    KEFO_MERGE_REQUIRE(config->layers[i]->n_connections == default_layer.n_connections);
    KEFO_MERGE_REQUIRE(config->layers[i]->connections == default_layer.connections);
    // With three layers, layer 0 gets a connection to 1 and mode 1, layer 1 a connection to 2 and
    // mode 0, and layer 2 no connection and mode 2. A single layer gets mode 3, both bits
    // together.
    const bool last = i == config->layers_size - 1;
    if (!last) {
      layer->n_connections = 1;
      layer->connections = new Connection[1];
      KEFO_MERGE_REQUIRE(config->layers[i]->connections[0].id == default_connection.id);
      KEFO_MERGE_REQUIRE(config->layers[i]->connections[0].to == default_connection.to);
      // The connection's id and its target are the same number, and the next layer's merge records
      // that number as its input connection.
      layer->connections[0].id = static_cast<int16_t>(i + 1);
      layer->connections[0].to = static_cast<int16_t>(i + 1);
      layer->layer_mode = i == 0 ? kInputLayer : 0;
    } else {
      // A network of one layer: that layer is also the one the input goes
      // to, or the runner would feed it nothing.
      layer->layer_mode = i == 0 ? kInputLayer | kOutputLayer : kOutputLayer;
    }
    const int16_t id = static_cast<int16_t>(i);
    bool ok;
    // The casts below are unchecked, so config_type must agree with the object that config points
    // to.
    switch (layer->config_type) {
      case kLstm:
        ok = MergeLstm(static_cast<LstmLayerConfig*>(layer->config), id);
        break;
      case kDnn:
        ok = MergeWeights(static_cast<DnnLayerConfig*>(layer->config), id, 13, 14, 15, 16);
        break;
      case kRecurrent:
        ok = MergeRecurrent(static_cast<RecurrentLayerConfig*>(layer->config), id);
        break;
      case kConvolution:
        ok = MergeConvolution(static_cast<ConvolutionLayerConfig*>(layer->config), id);
        break;
      // Only the four types above can be merged from version 1; the other LayerConfigType values
      // end here too.
      default:
        LOG(ERROR) << "Unknown layer type: " << layer->config_type;
        return false;
    }
    if (!ok) return false;
  }
  return true;
}

#undef KEFO_MERGE_REQUIRE

// Only type 0 is replaced, so a type already set is kept and a second run changes nothing. Null is
// accepted because not every layer has every matrix.
void Quantize(KefoMatrix* m) {
  if (m != nullptr && m->quantization_type == 0) m->quantization_type = 1;
}

void QuantizeAll(KefoMatrix* matrices, int64_t n) {
  if (matrices == nullptr) return;
  for (int64_t k = 0; k < n; ++k) Quantize(&matrices[k]);
}

// Also serves the embedding and sparse output layers, through their embedded base_config.
void QuantizeDnn(DnnLayerConfig* d) {
  if (d->weight_type == TYPE_UINT8) QuantizeAll(d->weight_matrices, d->n_input_connections);
}

// Version 2 to 3: 8-bit matrices without a quantization type are
// asymmetric uint8 (type 1).
bool SetQuantizationTypes(NeuralNetworkConfig* config) {
  for (int32_t i = 0; i < config->layers_size; ++i) {
    LayerConfig* layer = config->layers[i];
    switch (layer->config_type) {
      case kLstm: {
        auto* l = static_cast<LstmLayerConfig*>(layer->config);
        // Leaves the switch, not the loop: a float layer is skipped and the next one is still
        // visited.
        if (l->weight_type != TYPE_UINT8) break;
        const bool coupled = l->couple_input_forget_gates;
        const int64_t n = l->n_input_connections;
        QuantizeAll(l->input_to_input_weight_matrices, n);
        // With coupled gates the forget gate has no weights of its own in use, so its matrices are
        // passed over here and in the two later tests.
        if (!coupled) QuantizeAll(l->input_to_forget_weight_matrices, n);
        QuantizeAll(l->input_to_cell_weight_matrices, n);
        QuantizeAll(l->input_to_output_weight_matrices, n);
        Quantize(l->recurrent_to_input_weights_matrix);
        if (!coupled) Quantize(l->recurrent_to_forget_weights_matrix);
        Quantize(l->recurrent_to_cell_weights_matrix);
        Quantize(l->recurrent_to_output_weights_matrix);
        if (l->has_projection_matrix) Quantize(l->output_weights_matrix);
        Quantize(l->input_gate_weights_matrix);
        if (!coupled) Quantize(l->forget_gate_weights_matrix);
        Quantize(l->output_gate_weights_matrix);
        break;
      }
      case kDnn:
        QuantizeDnn(static_cast<DnnLayerConfig*>(layer->config));
        break;
      case kEmbedding:
        QuantizeDnn(&static_cast<EmbeddingLayerConfig*>(layer->config)->base_config);
        break;
      case kSparseOutputDnn:
        QuantizeDnn(&static_cast<SparseOutputDnnLayerConfig*>(layer->config)->base_config);
        break;
      case kDnnWithAuxInput: {
        auto* a = static_cast<DnnWithAuxInputLayerConfig*>(layer->config);
        // A float base skips the whole layer, including the auxiliary matrix, whatever the layer's
        // own weight_type says.
        if (a->base_dnn.weight_type != TYPE_UINT8) break;
        QuantizeDnn(&a->base_dnn);
        if (a->weight_type == TYPE_UINT8) Quantize(a->auxiliary_weight_matrix);
        break;
      }
      case kRecurrent: {
        auto* r = static_cast<RecurrentLayerConfig*>(layer->config);
        if (r->weight_type != TYPE_UINT8) break;
        QuantizeAll(r->weight_matrices, r->n_input_connections);
        Quantize(r->recurrent_weight_matrix);
        break;
      }
      case kConvolution: {
        auto* c = static_cast<ConvolutionLayerConfig*>(layer->config);
        if (c->weight_type == TYPE_UINT8) Quantize(c->filter_matrix);
        break;
      }
      case kSvdf: {
        auto* v = static_cast<SvdfLayerConfig*>(layer->config);
        if (v->weight_type != TYPE_UINT8) break;
        QuantizeAll(v->feature_weight_matrices, v->n_input_connections);
        Quantize(v->time_weight_matrix);
        break;
      }
      // All eight layer types are handled above, so only an unknown number gets here. Layers
      // earlier in the list have already been marked by then.
      default:
        LOG(ERROR) << "Invalid layer type: " << layer->config_type;
        return false;
    }
  }
  return true;
}

// A version that no step leads from to the target; always false.
bool NoWayTo(int version, int target_version) {
  LOG(ERROR) << "Network configuration version " << version << " cannot be brought to version "
             << target_version << ": this build reads versions 0 to " << kCurrentConfigVersion;
  return false;
}

}  // namespace

bool NetworkConfigUpdater::Update(NeuralNetworkConfig* config) {
  // The target is whatever version a default-constructed configuration carries, so changing that
  // default changes what Update aims for.
  return Upgrade(config, NeuralNetworkConfig().version);
}

bool NetworkConfigUpdater::Upgrade(NeuralNetworkConfig* config, int target_version) {
  // Handling equal and higher versions first means the loop starts below the target.
  if (config->version == target_version) return true;
  // Steps only go up.
  if (config->version > target_version) return NoWayTo(config->version, target_version);
  // Each pass either raises the version by exactly one or returns, so the loop ends. From 0 to 3
  // it takes three passes; a target above 3 still runs the available steps before failing in the
  // default case.
  while (true) {
    switch (config->version) {
      case 0:
        config->version = 1;
        break;
      case 1:
        if (!MergeDefaultLayers(config)) return false;
        // Raised only after the merge succeeds, so a failed merge still reads as version 1.
        config->version = 2;
        break;
      case 2:
        // The older build knows no version 3.
        if (kOlderBuild) return NoWayTo(config->version, target_version);
        if (!SetQuantizationTypes(config)) return false;
        config->version = 3;
        break;
      default:
        return NoWayTo(config->version, target_version);
    }
    if (config->version == target_version) return true;
  }
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
