/*
 * Fills the bound configuration from a stream and then, unless updating is switched off, has the
 * updater bring it to the current version. Loading by path is a thin step that opens the file and
 * hands it to the stream path, so both share the result codes 2, 1 and 0. LoadFailureText words a
 * failed result afterwards from the version left in the configuration.
 */
#include "speech/kefo/engines/net/network_config_loader.h"

#include "base/logging.h"
#include "speech/kefo/engines/net/network_config_updater.h"
#include "speech/micro/data/local_io_stream.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN

NetworkConfigLoader* NetworkConfigLoader::SetUpdateConfig(bool update) {
  update_config_ = update;
  return this;
}

int NetworkConfigLoader::LoadFromFile(const std::string& path) {
  speech_data::LocalInputStream stream(path.c_str(), 1024);
  // The stream has logged why the file did not open; nothing was read.
  if (!stream.is_open()) return 1;
  return LoadFromStream(&stream);
}

int NetworkConfigLoader::LoadFromStream(speech_data::InputStream* model_stream) {
  CHECK(model_stream != nullptr);
  if (!config_->Read(model_stream)) {
    LOG(ERROR) << "Unable to read model from stream.";
    return 1;
  }
  if (update_config_) {
    NetworkConfigUpdater updater;
    if (!updater.Update(config_)) return 0;
  }
  return 2;
}

std::string LoadFailureText(int result, const NeuralNetworkConfig& config,
                            const std::string& path) {
  const std::string file = "kefo network " + path;
  if (result != 0) return file + " could not be read as a network configuration";
  const std::string version = std::to_string(config.version);
  const std::string current = std::to_string(kCurrentConfigVersion);
  // With a current version of 3, versions 4 and -3 get this range text. A version 1 file whose
  // merge failed is within the range and gets the last text.
  if (config.version < 0 || config.version > kCurrentConfigVersion) {
    return file + " has version " + version + "; this build reads versions 0 to " + current;
  }
  return file + " of version " + version + " could not be brought to version " + current;
}

KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
