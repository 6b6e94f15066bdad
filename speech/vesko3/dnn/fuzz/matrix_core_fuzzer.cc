// Feeds arbitrary bytes to the matrix cores' weight loading: the input is a
// 4-byte little-endian length, that many bytes of network configuration, and
// the rest as the weight area, copied into an allocation of exactly its size
// so that AddressSanitizer reports any read past it. A configuration the
// topology accepts is given to every core's Init; when Init accepts the area,
// every layer the core can compute is computed once on a zero batch.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "speech/portable/core/aligned_alloc.h"
#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_topology.h"
#include "speech/vesko3/dnn/slow_matrix_cores.h"

namespace {

using vesko::NeuralNetConfig;
using vesko::NeuralNetLayer;

// Whether the core of tag W computes this layer rather than stopping on a
// missing operation.
template <typename W>
bool Computable(NeuralNetLayer::NonLinearity f, bool first_layer) {
  if (f == NeuralNetLayer::SOFTMAX || f == NeuralNetLayer::SOFTSIGN) return false;
  if (f != NeuralNetLayer::TANH) return true;
  if (std::is_same_v<W, vesko::NNFloatWeights>) return true;
  if (std::is_same_v<W, vesko::NNFixedPointSignedIntWeights>) return false;
  return !first_layer;
}

template <typename Core>
void Run(const vesko::NeuralNetTopology& topology, const char* area,
         int64_t length) {
  using W = typename Core::Tag;
  Core core;
  if (!core.Init(&topology, area, length).ok()) return;
  const NeuralNetConfig& config = *topology.config();
  for (int k = 1; k < config.layer_size(); ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    // Keep a step's work bounded.
    if (int64_t{layer.input_dimension()} * layer.output_dimension() > (1 << 20)) {
      continue;
    }
    const bool first = topology.IsConnectedToSource(k);
    if (!Computable<W>(layer.non_linearity(), first)) continue;
    typename Core::Activations out;
    if (first) {
      typename Core::Input input;
      input.Resize(2, layer.input_dimension());
      core.ComputeFirstLayer(input, k, &out);
    } else {
      typename Core::Activations input;
      input.Resize(2, layer.input_dimension());
      core.ComputeHiddenLayer(input, k, &out);
    }
  }
}

struct Free {
  void operator()(char* p) const { AlignedFree(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t proto_length = 0;
  std::memcpy(&proto_length, data, 4);
  if (proto_length > size - 4) return 0;
  NeuralNetConfig config;
  if (!config.ParseFromArray(data + 4, static_cast<int>(proto_length))) return 0;
  if (!vesko::NeuralNetTopology::Validate(config).ok()) return 0;
  vesko::NeuralNetTopology topology(&config);
  const size_t length = size - 4 - proto_length;
  std::unique_ptr<char, Free> area(
      static_cast<char*>(AlignedAlloc(16, length > 0 ? length : 1)));
  if (length > 0) std::memcpy(area.get(), data + 4 + proto_length, length);
  Run<vesko::SlowFloatMatrixCore>(topology, area.get(), length);
  Run<vesko::SlowUnsignedIntMatrixCore>(topology, area.get(), length);
  Run<vesko::SlowSignedIntMatrixCore>(topology, area.get(), length);
  Run<vesko::SlowFixedPointSignedIntMatrixCore>(topology, area.get(), length);
  return 0;
}
