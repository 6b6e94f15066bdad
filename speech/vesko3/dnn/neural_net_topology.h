// vesko::NeuralNetTopology: the graph of a feed-forward net's layers.
//
// A layer's id is its position in NeuralNetConfig.layer. Layer 0 is the input
// layer (no sources, no parameters, its output is the net's input); the last
// layer is the output layer. Every other layer names its inputs in its source
// list and takes their outputs side by side, in source order.
//
// Construction validates the graph fatally: a configuration read from a model
// file goes through Validate first, which refuses the same graphs with the
// same texts as a status (and also cycles and negative dimensions, which
// construction does not look for). The configuration is not owned and must
// outlive the topology, which is read-only after construction and may be
// queried from any thread.
#ifndef SPEECH_VESKO3_DNN_NEURAL_NET_TOPOLOGY_H_
#define SPEECH_VESKO3_DNN_NEURAL_NET_TOPOLOGY_H_

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/dnn/dnn.pb.h"

namespace vesko {

class NeuralNetTopology {
 public:
  explicit NeuralNetTopology(const NeuralNetConfig* config);
  virtual ~NeuralNetTopology() = default;

  // OK when construction from config would pass every check and the sources
  // form no cycle and no dimension is negative; otherwise
  // INITIALIZATION_ERROR with the text construction would stop with (or one
  // naming the cycle or the dimension).
  static speech::Status Validate(const NeuralNetConfig& config);

  const NeuralNetConfig* config() const { return config_; }
  size_t NumLayers() const { return config_->layer_size(); }
  size_t source_id() const { return 0; }
  size_t sink_id() const { return NumLayers() - 1; }

  // The id of the layer named name; fatal "Layer not found: " + name.
  size_t NameToId(const std::string& name) const;
  // The ids of the layers that name layer_id as a source, in discovery order
  // (a layer naming it twice appears twice).
  const std::vector<size_t>& layer_next(size_t layer_id) const;
  // True when a source of some layer after the input layer has a non-zero
  // delay.
  bool HasDelay() const;
  // True when some source of layer_id reads the input layer without delay:
  // such a layer is a first layer of the matrix cores.
  bool IsConnectedToSource(size_t layer_id) const;

 private:
  const NeuralNetConfig* config_;
  std::unordered_map<std::string, size_t> name_to_id_;
  std::vector<std::vector<size_t>> layer_next_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NEURAL_NET_TOPOLOGY_H_
