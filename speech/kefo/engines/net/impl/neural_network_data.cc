/*
 * Builds a network's layers from its configuration and keeps the name lookups for them. Init runs
 * the version check, then the ValidateConfig hook, then dispatches each entry on config_type to a
 * creation method of the derived class, and ends with AllocateInferenceState. The LayerData
 * pointers that come back go into the name maps without ownership, so the derived class has to
 * keep the layers alive for as long as lookups are made.
 */
#include "speech/kefo/engines/net/impl/neural_network_data.h"

#include <cstdint>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/network_validation.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

NeuralNetworkData::~NeuralNetworkData() = default;

bool NeuralNetworkData::ValidateConfig(const NeuralNetworkConfig& config) {
  return ValidateNetwork(config, 1);
}

bool NeuralNetworkData::Init(const NeuralNetworkConfig& config) {
  // Both sides are compared as unsigned 16-bit values, so a stored version of -1 is logged as
  // 65535.
  const uint16_t expected = static_cast<uint16_t>(NeuralNetworkConfig().version);
  const uint16_t version = static_cast<uint16_t>(config.version);
  if (version != expected) {
    LOG(ERROR) << "Invalid version. The model's version is: " << version
               << ", whereas the binary expects version: " << expected;
    return false;
  }
  // Sizes and maps are filled only after this point, so a refused first Init leaves the output
  // size at 0 and every lookup empty.
  if (!ValidateConfig(config)) return false;
  n_inputs_ = config.n_inputs;
  n_outputs_ = config.n_outputs;
  for (int32_t i = 0; i < config.layers_size; ++i) {
    const LayerConfig& layer = *config.layers[i];
    // The layer takes the records over.
    std::vector<Connection*> connections;
    connections.reserve(layer.n_connections);
    for (int c = 0; c < layer.n_connections; ++c) {
      auto* connection = new Connection();
      connection->id = layer.connections[c].id;
      connection->to = layer.connections[c].to;
      connections.push_back(connection);
    }
    CHECK(layer.config != nullptr);
    const int id = layer.id;
    const int flags = layer.layer_mode;
    LayerData* data = nullptr;
    // The casts below are unchecked: config_type must name the real type behind layer.config.
    switch (layer.config_type) {
      case kLstm:
        data = CreateLstmLayer(*static_cast<const LstmLayerConfig*>(layer.config), id, flags,
                               connections);
        break;
      case kDnn:
        data = CreateDnnLayer(*static_cast<const DnnLayerConfig*>(layer.config), id, flags,
                              connections);
        break;
      case kRecurrent:
        data = CreateRecurrentLayer(*static_cast<const RecurrentLayerConfig*>(layer.config), id,
                                    flags, connections);
        break;
      case kConvolution:
        data = CreateConvolutionLayer(*static_cast<const ConvolutionLayerConfig*>(layer.config),
                                      id, flags, connections);
        break;
      case kDnnWithAuxInput:
        data = CreateDnnWithAuxInputLayer(
            *static_cast<const DnnWithAuxInputLayerConfig*>(layer.config), id, flags,
            connections);
        break;
#if !defined(KEFO_ENGINE_V2)
      case kEmbedding:
        data = CreateEmbeddingLayer(*static_cast<const EmbeddingLayerConfig*>(layer.config), id,
                                    flags, connections);
        break;
      case kSparseOutputDnn:
        data = CreateSparseOutputDnnLayer(
            *static_cast<const SparseOutputDnnLayerConfig*>(layer.config), id, flags,
            connections);
        break;
      case kSvdf:
        data = CreateSvdfLayer(*static_cast<const SvdfLayerConfig*>(layer.config), id, flags,
                               connections);
        break;
#endif
      // In a KEFO_ENGINE_V2 build the embedding, sparse-output and SVDF types end here too.
      default:
        LOG(FATAL) << "Invalid layer configuration type: " << layer.config_type;
    }
    const std::string name = layer.DisplayName();
    // A repeated name overwrites the earlier entry in both maps, so the two lookups keep answering
    // for the same layer.
    layers_by_name_[name] = data;
    ids_by_name_[name] = id;
  }
  AllocateInferenceState();
  return true;
}

LayerData* NeuralNetworkData::FindLayer(const std::string& name) const {
  const auto it = layers_by_name_.find(name);
  return it == layers_by_name_.end() ? nullptr : it->second;
}

int NeuralNetworkData::FindLayerId(const std::string& name) const {
  const auto it = ids_by_name_.find(name);
  return it == ids_by_name_.end() ? -1 : it->second;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
