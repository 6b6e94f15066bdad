// Checks a network configuration from a file before any layer is built
// from it: the graph (connections, ids, one output layer, input layers,
// acyclic, the output reached), the widths along every connection, the
// layer versions and weight types, and the matrices, shapes and options the
// LSTM, recurrent, fully connected, convolution, SVDF and sparse-output
// layers read. A broken rule is logged at
// error level with the layer id and the rule.
#ifndef SPEECH_KEFO_ENGINES_NET_IMPL_NETWORK_VALIDATION_H_
#define SPEECH_KEFO_ENGINES_NET_IMPL_NETWORK_VALIDATION_H_

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// True when a runner with `num_threads` threads can run `config`.
bool ValidateNetwork(const NeuralNetworkConfig& config, int num_threads);

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_IMPL_NETWORK_VALIDATION_H_
