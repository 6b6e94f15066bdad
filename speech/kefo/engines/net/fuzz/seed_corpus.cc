/*
 * Writes a one-layer network for each combination of layer type, weight type and file version that
 * can exist. Types up to kConvolution give four seeds each, later ones two, since they have no
 * version 1 form.
 */
#include "speech/kefo/engines/net/fuzz/seed_corpus.h"

#include <memory>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

std::vector<std::pair<std::string, std::string>> SeedConfigurations() {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (int type = 0; type < kNumLayerTypes; ++type) {
    for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
      for (int version : {1, 2}) {
        // Version-1 files have only the four oldest layer types.
        if (version == 1 && type > kConvolution) continue;
        std::unique_ptr<LayerConfig> layer = MakeLayer(type, weight_type, version, "l");
        std::unique_ptr<NeuralNetworkConfig> net = MakeNetwork(&layer, 1);
        // A loop value of 2 stands for the build's current version, so the full build stamps 3
        // here while the file name still ends in _v2.
        net->version = static_cast<int16_t>(version == 1 ? 1 : kCurrentConfigVersion);
        WriteOptions options;
        options.minimal = true;
        seeds.emplace_back("config_" + std::to_string(type) + "_" +
                               std::to_string(weight_type) + "_v" + std::to_string(version),
                           Write(*net, options));
      }
    }
  }
  return seeds;
}

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo
