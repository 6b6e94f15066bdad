/*
 * Hands out a heap-allocated configuration loader after stopping the process on a null model.
 */
#include "speech/kefo/inference_engine.h"

#include "base/logging.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

NetworkConfigLoader* InferenceEngine::createLoader(NeuralNetworkConfig* model) {
  CHECK(model != nullptr);
  return new NetworkConfigLoader(model);
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
