// The shared resources of recurrent acoustic models:
//   "NeuralNetworkResource": a kefo network configuration, from the file of
//     vesko.NeuralNetworkResourceParams; users create their own runners of it;
//   "LstmPrior": the label priors, a vesko.LstmPrior read from a file;
//   "MeanStdDev": the input normalisation, an lstm.MeanStdDev read from a
//     file.
// The prior and normalisation files are named by vesko.ProtoParams (text, or
// binary wire format with `binary`). The builders only read; how the tables
// relate to a network is checked by their users.
#ifndef SPEECH_VESKO3_LSTM_LSTM_RESOURCES_H_
#define SPEECH_VESKO3_LSTM_LSTM_RESOURCES_H_

#include "speech/common/status.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/lstm/lstm_prior.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

class NeuralNetworkResource {
 public:
  NeuralNetworkResource() = default;
  NeuralNetworkResource(const NeuralNetworkResource&) = delete;
  NeuralNetworkResource& operator=(const NeuralNetworkResource&) = delete;

  // Runners are created from it with kefo::InferenceEngine::createRunner
  // and must not outlive the resource.
  const kefo::NeuralNetworkConfig* GetNeuralNetworkConfig() const { return &config_; }

 private:
  friend Res CreateNeuralNetworkResource(const Params&, const Dirs&, NeuralNetworkResource**);
  kefo::NeuralNetworkConfig config_;
};

// The factory of "NeuralNetworkResource": INITIALIZATION_ERROR with an empty
// message (and an ERROR line) without the params extension or its
// filename; FindFileOnPath's status; LoadNeuralNetworkConfig's status.
Res CreateNeuralNetworkResource(const Params& params, const Dirs& dirs,
                                NeuralNetworkResource** out);

class NeuralNetworkResourceResourceBuilder
    : public ResourceBuilderBase<NeuralNetworkResource, const NeuralNetworkResource> {
 public:
  NeuralNetworkResourceResourceBuilder();
};

class LstmPriorResourceBuilder : public ResourceBuilderBase<LstmPrior, const LstmPrior> {
 public:
  LstmPriorResourceBuilder();
};

class MeanStdDevResourceBuilder
    : public ResourceBuilderBase<lstm::MeanStdDev, const lstm::MeanStdDev> {
 public:
  MeanStdDevResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_LSTM_RESOURCES_H_
