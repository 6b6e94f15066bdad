// Feeds arbitrary bytes, parsed as the network configuration a DNN model file
// starts with, to the topology's validation; a configuration it accepts must
// then build a topology without a fatal check, and every query of that
// topology must answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_topology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesko::NeuralNetConfig config;
  if (!config.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!vesko::NeuralNetTopology::Validate(config).ok()) return 0;
  vesko::NeuralNetTopology topology(&config);
  for (size_t k = 0; k < topology.NumLayers(); ++k) {
    (void)topology.layer_next(k);
    if (k != topology.source_id()) topology.IsConnectedToSource(k);
    if (topology.NameToId(config.layer(k).layer_name()) != k) std::abort();
  }
  (void)topology.HasDelay();
  return 0;
}
