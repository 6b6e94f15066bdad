// The shared resources of recurrent acoustic models:
//   "NeuralNetworkResource": a kefo network configuration, from the file of
//     vesko.NeuralNetworkResourceParams; users create their own runners of it
//     (in the phone library the params' model_type may also choose a
//     TensorFlow Lite model, or an accelerator's model that is only named,
//     and the resource creates the runners);
//   "LstmPrior": the label priors, a vesko.LstmPrior read from a file;
//   "MeanStdDev": the input normalisation, an lstm.MeanStdDev read from a
//     file.
// The prior and normalisation files are named by vesko.ProtoParams (text, or
// binary wire format with `binary`). The builders only read; how the tables
// relate to a network is checked by their users.
#ifndef SPEECH_VESKO3_LSTM_LSTM_RESOURCES_H_
#define SPEECH_VESKO3_LSTM_LSTM_RESOURCES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/lstm/lstm_prior.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace kefo_tflite {
class FlatBufferModel;
}  // namespace kefo_tflite

namespace vesko {

class NeuralNetworkResourceParams;

class NeuralNetworkResource {
 public:
  NeuralNetworkResource();
  ~NeuralNetworkResource();
  NeuralNetworkResource(const NeuralNetworkResource&) = delete;
  NeuralNetworkResource& operator=(const NeuralNetworkResource&) = delete;

  // The kefo network configuration; runners are created from it with
  // kefo::InferenceEngine::createRunner and must not outlive the resource.
  // Null in the phone library unless the model type is KEFO_DEFAULT.
  const kefo::NeuralNetworkConfig* GetNeuralNetworkConfig() const { return config_.get(); }

  // Phone library only. Loads the model at the resolved `path` as
  // `params.model_type` says: KEFO_DEFAULT a kefo configuration,
  // TENSORFLOW_LITE a scrambled TensorFlow Lite model (INITIALIZATION_ERROR
  // with an empty message when either cannot be loaded), VELTRA_NPU only
  // keeps the file name; any other type is INITIALIZATION_ERROR.
  Res Init(const std::string& path, const NeuralNetworkResourceParams& params);
  // Phone library only. A new runner of the model for the caller alone
  // (batch 1, one thread, the params' initial_sequence_length), or null:
  // for an accelerator's model no runner can be made here, and a network
  // the engine refuses has none either.
  kefo::InferenceRunner* CreateInferenceRunner() const;
  // Phone library only. CreateInferenceRunner for the resource named `ref`,
  // with a missing runner an INITIALIZATION_ERROR that names the resource
  // (and the accelerator model, when it names one) instead of null.
  Res MakeInferenceRunner(const std::string& ref,
                          std::unique_ptr<kefo::InferenceRunner>* runner) const;

  // The accelerator model's file (model type VELTRA_NPU), else empty.
  const std::string& accelerator_model_file() const { return model_file_; }

  // Phone library only. A resource without a model whose runners come
  // from `factory` (each runner owned by the caller of
  // CreateInferenceRunner): for driving the users of networks with
  // scripted runners.
  static std::unique_ptr<NeuralNetworkResource> ForRunnerFactory(
      std::function<kefo::InferenceRunner*()> factory);

 private:
  friend Res CreateNeuralNetworkResource(const Params&, const Dirs&, NeuralNetworkResource**);
  std::unique_ptr<kefo::NeuralNetworkConfig> config_;
  std::unique_ptr<kefo_tflite::FlatBufferModel> tflite_model_;
  // The unscrambled model bytes the TensorFlow Lite model refers into.
  std::unique_ptr<std::vector<char>> tflite_model_bytes_;
  int initial_sequence_length_ = -1;
  int tflite_input_index_ = -1;
  int tflite_output_index_ = -1;
  std::string model_file_;
  std::function<kefo::InferenceRunner*()> runner_factory_;
};

// The factory of "NeuralNetworkResource": INITIALIZATION_ERROR with an empty
// message (and an ERROR line) without the params extension or its
// filename; FindFileOnPath's status; LoadNeuralNetworkConfig's status (in
// the phone library, Init's).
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
