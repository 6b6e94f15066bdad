/*
 * Turns resource parameters into a loaded net: the builder gives LoadNeuralNet to the resource
 * factory, which finds the model file on the search directories and opens it through the mapped or
 * the unmapped reader. The prefetcher works later, on the finished net's mapping.
 */
#include "speech/vesko3/dnn/neural_net_resource.h"

#include <memory>
#include <string>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/dnn/neural_net_resource_params.pb.h"

namespace vesko {

Res LoadNeuralNet(const Params& params, const Dirs& dirs, NeuralNet** object) {
  CHECK_NOTNULL(object);
  const NeuralNetResourceParams& net_params =
      params.GetExtension(NeuralNetResourceParams::id);
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(net_params.filepath(), dirs, &path));
  std::unique_ptr<NeuralNet> net =
      net_params.mmap_data()
          ? NeuralNet::ReadMapped(net_params.matrix_core(), path)
          : NeuralNet::Read(net_params.matrix_core(), path);
  *object = net.release();
  // Both readers report a refusal as a null net, with the reason only in the log, so the status
  // carries a fixed message and *object stays null.
  if (*object == nullptr) {
    return Res(INITIALIZATION_ERROR, "Failed to create NeuralNetResource.");
  }
  return Res();
}

NeuralNetResourceBuilder::NeuralNetResourceBuilder()
    : ResourceBuilderBase("NeuralNet",
                          IndependentFactory<NeuralNet>(&LoadNeuralNet)) {}

void NeuralNetRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const NeuralNet* net = resource<NeuralNet>();
  // Returning here leaves last_sum_ as it was.
  if (net == nullptr || net->mapping() == nullptr) return;
  last_sum_ = net->mapping()->Prefetch(callback);
}

REGISTER_CLASS(NeuralNetResourceBuilder);
REGISTER_CLASS(NeuralNetRegisteredResourcePrefetcher);

}  // namespace vesko
