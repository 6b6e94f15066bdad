// Brings a network configuration read from an older file up to the version
// this build runs, in place.
#ifndef SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
#define SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// Version 0 becomes 1 unchanged; version 1 (a chain of layers without ids,
// connections or weight matrices, its weights in the OBSOLETE_ arrays)
// becomes 2 by the default-layer merge; version 2 becomes 3 by giving the
// 8-bit matrices their quantization type (full build only). A step that
// cannot be made logs why, at ERROR, and fails; the configuration then holds
// what the step had done so far.
class NetworkConfigUpdater {
 public:
  NetworkConfigUpdater() = default;
  virtual ~NetworkConfigUpdater() = default;

  // Upgrade to the version of a new NeuralNetworkConfig.
  virtual bool Update(NeuralNetworkConfig* config);
  // Steps one version at a time until target_version; a version outside
  // the known steps, or above the target, fails with an ERROR naming it and
  // the versions this build reads.
  virtual bool Upgrade(NeuralNetworkConfig* config, int target_version);
};

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
