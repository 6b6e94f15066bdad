#include "speech/vesko3/lstm/neural_network_config_loading.h"

#include <memory>

#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/network_config_loader.h"
#include "speech/kefo/inference_engine.h"

namespace vesko {

Res LoadNeuralNetworkConfig(kefo::NeuralNetworkConfig* config, const std::string& path) {
  // Owned here, so that it is deleted on every path out, exceptions included.
  std::unique_ptr<kefo::NetworkConfigLoader> loader(kefo::InferenceEngine::createLoader(config));
  const int result = loader->LoadFromFile(path);
  if (result == 2) return Res();
  return Res(INITIALIZATION_ERROR, kefo::LoadFailureText(result, *config, path));
}

}  // namespace vesko
