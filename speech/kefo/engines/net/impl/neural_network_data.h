// kefo::NeuralNetworkData: what the network runner shares with its network
// configuration. Init checks the configuration's version, asks the derived
// runner to create one layer per layer configuration (CreateXLayer, each
// returning the layer's data face) and to allocate its state, and names
// every layer; FindLayer and FindLayerId answer lookups by name afterwards
// from any thread.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_

#include <map>
#include <string>
#include <vector>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/layer_interface.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class NeuralNetworkData {
 public:
  NeuralNetworkData() = default;
  virtual ~NeuralNetworkData();
  NeuralNetworkData(const NeuralNetworkData&) = delete;
  NeuralNetworkData& operator=(const NeuralNetworkData&) = delete;

  // Builds every layer, in the order of config.layers; false (with an
  // error line, nothing created) when the configuration's version is not
  // the build's or ValidateConfig refuses it. The layers keep references into `config`, which must
  // outlive them. A layer type outside the build is fatal.
  virtual bool Init(const NeuralNetworkConfig& config);

  // Each creates the layer of `config` with the given id, flags
  // (layer_mode) and output connections, which the layer takes over.
  virtual LayerData* CreateLstmLayer(const LstmLayerConfig& config, int layer_id, int flags,
                                     const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateConvolutionLayer(const ConvolutionLayerConfig& config, int layer_id,
                                            int flags,
                                            const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateDnnLayer(const DnnLayerConfig& config, int layer_id, int flags,
                                    const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateRecurrentLayer(const RecurrentLayerConfig& config, int layer_id,
                                          int flags,
                                          const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& config,
                                                int layer_id, int flags,
                                                const std::vector<Connection*>& connections) = 0;
#if !defined(KEFO_ENGINE_V2)
  virtual LayerData* CreateEmbeddingLayer(const EmbeddingLayerConfig& config, int layer_id,
                                          int flags,
                                          const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateSparseOutputDnnLayer(const SparseOutputDnnLayerConfig& config,
                                                int layer_id, int flags,
                                                const std::vector<Connection*>& connections) = 0;
  virtual LayerData* CreateSvdfLayer(const SvdfLayerConfig& config, int layer_id, int flags,
                                     const std::vector<Connection*>& connections) = 0;
#endif
  // Called once after the last layer was created.
  virtual void AllocateInferenceState() = 0;

  // The layer of that name, or null.
  LayerData* FindLayer(const std::string& name) const;
  // The id of the layer of that name, or -1.
  int FindLayerId(const std::string& name) const;
  int GetOutputSize() const { return n_outputs_; }

 protected:
  // Checks the configuration before any layer is built; false (with an
  // error line) refuses it. ValidateNetwork for one thread by default.
  virtual bool ValidateConfig(const NeuralNetworkConfig& config);

  int n_inputs_ = 0;
  int n_outputs_ = 0;

 private:
  std::map<std::string, LayerData*> layers_by_name_;
  std::map<std::string, int> ids_by_name_;
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
