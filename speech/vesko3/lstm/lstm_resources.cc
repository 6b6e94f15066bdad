#include "speech/vesko3/lstm/lstm_resources.h"

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/lstm/neural_network_config_loading.h"
#include "speech/vesko3/lstm/neural_network_resource_params.pb.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {

Res CreateNeuralNetworkResource(const Params& params, const Dirs& dirs,
                                NeuralNetworkResource** out) {
  if (!params.HasExtension(NeuralNetworkResourceParams::id)) {
    LOG(ERROR) << "Invalid parameter -- does not contain NeuralNetworkResourceParams";
    return Res(INITIALIZATION_ERROR, "");
  }
  const NeuralNetworkResourceParams& p = params.GetExtension(NeuralNetworkResourceParams::id);
  if (p.filename().empty()) {
    LOG(ERROR) << "Invalid NeuralNetworkResourceParams - filename not specified";
    return Res(INITIALIZATION_ERROR, "");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), dirs, &path));
  auto resource = std::make_unique<NeuralNetworkResource>();
  RETURN_IF_ERROR(LoadNeuralNetworkConfig(&resource->config_, path));
  *out = resource.release();
  return Res();
}

NeuralNetworkResourceResourceBuilder::NeuralNetworkResourceResourceBuilder()
    : ResourceBuilderBase("NeuralNetworkResource",
                          IndependentFactory<NeuralNetworkResource>(&CreateNeuralNetworkResource)) {}

LstmPriorResourceBuilder::LstmPriorResourceBuilder()
    : ResourceBuilderBase("LstmPrior",
                          IndependentFactory<LstmPrior>(&ProtoResourceFromFile<LstmPrior>)) {}

MeanStdDevResourceBuilder::MeanStdDevResourceBuilder()
    : ResourceBuilderBase("MeanStdDev", IndependentFactory<lstm::MeanStdDev>(
                                            &ProtoResourceFromFile<lstm::MeanStdDev>)) {}

REGISTER_CLASS(NeuralNetworkResourceResourceBuilder);
REGISTER_CLASS(LstmPriorResourceBuilder);
REGISTER_CLASS(MeanStdDevResourceBuilder);

}  // namespace vesko
