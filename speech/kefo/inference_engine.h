// The entry points of the kefo engine. The loader is here now; the runners
// join it with the network runner.
#ifndef SPEECH_KEFO_INFERENCE_ENGINE_H_
#define SPEECH_KEFO_INFERENCE_ENGINE_H_

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_loader.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

class InferenceEngine {
 public:
  // A new loader bound to `model` (not taken over), with updating on; the
  // caller owns the loader. A null model is a fatal check.
  static NetworkConfigLoader* createLoader(NeuralNetworkConfig* model);
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_INFERENCE_ENGINE_H_
