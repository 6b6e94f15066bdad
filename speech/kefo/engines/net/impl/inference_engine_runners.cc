// The runner entry points of kefo::InferenceEngine.
#include <memory>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/neural_network_inference.h"
#include "speech/kefo/inference_engine.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

NetworkInferenceRunner* InferenceEngine::createRunner(const NeuralNetworkConfig& config,
                                                      int max_batch_size, int num_threads,
                                                      int sequence_length) {
  // Rejected before anything is constructed, so a count of 0 or less gives an error log and a null
  // result.
  if (num_threads < 1) {
    LOG(ERROR) << "Invalid network runner: num_threads " << num_threads << " is below 1";
    return nullptr;
  }
  auto runner =
      std::make_unique<NeuralNetworkInference>(max_batch_size, num_threads, sequence_length);
  // On failure the unique_ptr destroys the half-prepared runner and the caller gets null. Only a
  // runner that initialized is released, and the caller then owns it.
  if (!runner->Init(config)) return nullptr;
  return runner.release();
}

// Takes no thread count and hands the log to the runner's constructor. Null is returned when Init
// fails, and ownership passes to the caller as in createRunner.
NetworkInferenceRunner* InferenceEngine::createRunnerWithLogging(
    const NeuralNetworkConfig& config, int max_batch_size, int sequence_length,
    InferenceLog* log) {
  auto runner = std::make_unique<NeuralNetworkInference>(max_batch_size, sequence_length, log);
  if (!runner->Init(config)) return nullptr;
  return runner.release();
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
