// Fills a network configuration from a MicroData file or stream and, unless
// told not to, brings it to the version this build runs.
#ifndef SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_LOADER_H_
#define SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_LOADER_H_

#include <string>

#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/micro/data/input_stream.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

// Bound to one configuration that the caller owns, which should be freshly
// constructed and must outlive the loader. Load results: 2 loaded (and
// updated when updating is on), 1 the configuration was not read (also for
// a file that cannot be opened), 0 it was read but not brought to the
// current version.
class NetworkConfigLoader {
 public:
  explicit NetworkConfigLoader(NeuralNetworkConfig* config) : config_(config) {}
  virtual ~NetworkConfigLoader() = default;
  NetworkConfigLoader(const NetworkConfigLoader&) = delete;
  NetworkConfigLoader& operator=(const NetworkConfigLoader&) = delete;

  // update false makes later loads skip the updater.
  virtual NetworkConfigLoader* SetUpdateConfig(bool update);
  // Reads the file through a LocalInputStream with a 1024-byte buffer.
  virtual int LoadFromFile(const std::string& path);
  // A null stream is a fatal check.
  virtual int LoadFromStream(speech_data::InputStream* model_stream);

 private:
  bool update_config_ = true;
  NeuralNetworkConfig* config_;
};

// For a status message: why the load of the file at path gave `result`
// (1 or 0) into config. 1: the file could not be read; 0: its version and
// the versions this build reads.
std::string LoadFailureText(int result, const NeuralNetworkConfig& config,
                            const std::string& path);

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_NETWORK_CONFIG_LOADER_H_
