// The "NeuralNet" resource: the vesko::NeuralNet of the DNN model file named
// by vesko.NeuralNetResourceParams, mapped and stored as const
// vesko::NeuralNet, with a prefetcher that pages the mapped file in.
#ifndef SPEECH_VESKO3_DNN_NEURAL_NET_RESOURCE_H_
#define SPEECH_VESKO3_DNN_NEURAL_NET_RESOURCE_H_

#include <cstdint>

#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// The net of params' NeuralNetResourceParams (absent: every field at its
// default) from the file found on dirs; FindFileOnPath's status, or
// INITIALIZATION_ERROR "Failed to create NeuralNetResource." when the file is
// not mapped (mmap_data false) or the net is refused.
Res LoadNeuralNet(const Params& params, const Dirs& dirs, NeuralNet** object);

class NeuralNetResourceBuilder
    : public ResourceBuilderBase<NeuralNet, const NeuralNet> {
 public:
  NeuralNetResourceBuilder();
};

class NeuralNetRegisteredResourcePrefetcher
    : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
  // The sum of the bytes the last Prefetch touched (0 before any, and for a
  // net without a mapping).
  uint32_t last_sum() const { return last_sum_; }

 private:
  uint32_t last_sum_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NEURAL_NET_RESOURCE_H_
