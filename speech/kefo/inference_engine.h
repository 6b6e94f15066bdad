// The entry points of the kefo engine: the configuration loader and the
// network runners.
#ifndef SPEECH_KEFO_INFERENCE_ENGINE_H_
#define SPEECH_KEFO_INFERENCE_ENGINE_H_

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/inference_log.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_loader.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class InferenceEngine {
 public:
  // A new loader bound to `model` (not taken over), with updating on; the
  // caller owns the loader. A null model is a fatal check.
  static NetworkConfigLoader* createLoader(NeuralNetworkConfig* model);

  // A new runner of `config` (which must outlive it), or null when the
  // configuration is refused (its version, or a broken network, logged) or
  // num_threads < 1. max_batch_size < 1 is fatal. The caller owns the
  // runner. Defined with the network runner (engines/net, kefo_runner).
  static NetworkInferenceRunner* createRunner(const NeuralNetworkConfig& config,
                                              int max_batch_size, int num_threads,
                                              int sequence_length);
  // The same with one thread, recording into `log` (not owned; fatal when
  // null) once EnableLogging is called.
  static NetworkInferenceRunner* createRunnerWithLogging(const NeuralNetworkConfig& config,
                                                         int max_batch_size,
                                                         int sequence_length,
                                                         InferenceLog* log);
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_INFERENCE_ENGINE_H_
