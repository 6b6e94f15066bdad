/*
 * Turns resource definitions into loaded model resources. The network factory checks the
 * parameters, finds the file on the search directories and loads it; the other two resources are
 * protos parsed from a file. Under SPEECH_PHONE_RECOGNIZER a network resource holds one of several
 * kinds of model and can make inference runners from it, so Init must succeed before a runner is
 * asked for. Otherwise it holds just a configuration. The registrations at the end tie each
 * factory to its class name.
 */
#include "speech/vesko3/lstm/lstm_resources.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/path.h"
#include "speech/kefo/tflite/tflite_api.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/lstm/neural_network_resource_params.pb.h"
#include "speech/vesko3/resource/proto_resource.h"
#ifdef SPEECH_PHONE_RECOGNIZER
#include "speech/kefo/inference_engine.h"
#include "speech/kefo/tflite/tflite_inference_runner.h"
#include "speech/kefo/tflite/tflite_model.h"
#else
#include "speech/vesko3/lstm/neural_network_config_loading.h"
#endif

namespace vesko {

#ifdef SPEECH_PHONE_RECOGNIZER
// Holds no model yet: Init or ForRunnerFactory supplies one, and until then CreateInferenceRunner
// returns null.
NeuralNetworkResource::NeuralNetworkResource() = default;
#else
// The engine library's resource always holds a configuration.
NeuralNetworkResource::NeuralNetworkResource()
    : config_(std::make_unique<kefo::NeuralNetworkConfig>()) {}
#endif
NeuralNetworkResource::~NeuralNetworkResource() = default;

#ifdef SPEECH_PHONE_RECOGNIZER
// Skips Init and any file. The factory must return a new runner with each call, since
// MakeInferenceRunner takes ownership of the result.
std::unique_ptr<NeuralNetworkResource> NeuralNetworkResource::ForRunnerFactory(
    std::function<kefo::InferenceRunner*()> factory) {
  auto resource = std::make_unique<NeuralNetworkResource>();
  resource->runner_factory_ = std::move(factory);
  return resource;
}

// Fills only the members of the chosen model type, which is how CreateInferenceRunner later tells
// them apart. A failed load can leave config_ set, so drop the object on error, as
// CreateNeuralNetworkResource does.
Res NeuralNetworkResource::Init(const std::string& path,
                                const NeuralNetworkResourceParams& params) {
  // Used only for KEFO_DEFAULT models; the TensorFlow Lite runner is made without it.
  initial_sequence_length_ = params.initial_sequence_length();
  switch (params.model_type()) {
    case NeuralNetworkResourceParams::KEFO_DEFAULT: {
      config_ = std::make_unique<kefo::NeuralNetworkConfig>();
      // The loader fills config_ through this raw pointer, so config_ must exist first and outlive
      // it.
      std::unique_ptr<kefo::NetworkConfigLoader> loader(
          kefo::InferenceEngine::createLoader(config_.get()));
      const int result = loader->LoadFromFile(path);
      // Only 2 counts as a full load; any other result becomes an error text built from the code
      // and the configuration.
      if (result != 2) {
        return Res(INITIALIZATION_ERROR, kefo::LoadFailureText(result, *config_, path));
      }
      return Res();
    }
    case NeuralNetworkResourceParams::TENSORFLOW_LITE: {
      // The bytes are stored in a member beside the model because a TensorFlow Lite model built
      // over a buffer reads from it without copying.
      tflite_model_ = kefo::LoadTfLiteModel(path, &tflite_model_bytes_);
      if (tflite_model_ == nullptr || tflite_model_->GetModel() == nullptr) {
        return Res(INITIALIZATION_ERROR,
                   "TensorFlow Lite model " + path + " could not be read as a model");
      }
      // Absent settings read as the message's defaults.
      tflite_input_index_ = params.tflite_settings().input_index();
      tflite_output_index_ = params.tflite_settings().output_index();
      return Res();
    }
    case NeuralNetworkResourceParams::VELTRA_NPU:
      // Only named: no code here runs such a model.
      model_file_ = path;
      return Res();
  }
  // A value the enum does not list would leave the resource without a
  // model that any user could run.
  return Res(INITIALIZATION_ERROR,
             "Unknown model_type " + std::to_string(static_cast<int>(params.model_type())) +
                 " in NeuralNetworkResourceParams");
}

// Tries an injected factory first, then the configuration, then the TensorFlow Lite model. The
// caller owns the result, which is null when none of them is set, as for VELTRA_NPU.
kefo::InferenceRunner* NeuralNetworkResource::CreateInferenceRunner() const {
  if (runner_factory_) return runner_factory_();
  if (config_ != nullptr) {
    return kefo::InferenceEngine::createRunner(*config_, 1, 1, initial_sequence_length_);
  }
  if (tflite_model_ != nullptr) {
    // The resolver is needed only while the interpreter is built.
    auto resolver = kefo::CreateOpResolver();
    // release() hands ownership to the caller, since this function returns a raw pointer.
    return kefo::CreateTfLiteInferenceRunner(*tflite_model_, *resolver, tflite_input_index_,
                                             tflite_output_index_)
        .release();
  }
  return nullptr;
}

// Wraps CreateInferenceRunner with ownership and an error that names the resource; ref serves only
// the messages. On failure *runner is null, even if it held a runner before.
Res NeuralNetworkResource::MakeInferenceRunner(
    const std::string& ref, std::unique_ptr<kefo::InferenceRunner>* runner) const {
  runner->reset(CreateInferenceRunner());
  if (*runner != nullptr) return Res();
  if (!model_file_.empty()) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Network resource '", ref, "' names the accelerator model '",
                            model_file_, "', and no accelerator service runs it here"));
  }
  return Res(INITIALIZATION_ERROR,
             absl::StrCat("Network resource '", ref, "' makes no inference runner"));
}
#endif

// Writes *out only on success and passes ownership to the caller. Every earlier return frees the
// partly built resource.
Res CreateNeuralNetworkResource(const Params& params, const Dirs& dirs,
                                NeuralNetworkResource** out) {
  if (!params.HasExtension(NeuralNetworkResourceParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid parameter -- does not contain NeuralNetworkResourceParams");
  }
  const NeuralNetworkResourceParams& p = params.GetExtension(NeuralNetworkResourceParams::id);
  if (p.filename().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Invalid NeuralNetworkResourceParams - filename not specified");
  }
  std::string path;
  // A file found in none of the directories returns the lookup's own status.
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), dirs, &path));
  auto resource = std::make_unique<NeuralNetworkResource>();
#ifdef SPEECH_PHONE_RECOGNIZER
  RETURN_IF_ERROR(resource->Init(path, p));
#else
  // The dereferenced config_ is never null here, because this build's constructor allocates it.
  RETURN_IF_ERROR(LoadNeuralNetworkConfig(resource->config_.get(), path));
#endif
  *out = resource.release();
  return Res();
}

// IndependentFactory fits factories like this one, which take no ResourceManager because they
// refer to no other resource.
NeuralNetworkResourceResourceBuilder::NeuralNetworkResourceResourceBuilder()
    : ResourceBuilderBase("NeuralNetworkResource",
                          IndependentFactory<NeuralNetworkResource>(&CreateNeuralNetworkResource)) {}

// No checks of its own: the file's content is parsed into the proto as the resource.
LstmPriorResourceBuilder::LstmPriorResourceBuilder()
    : ResourceBuilderBase("LstmPrior",
                          IndependentFactory<LstmPrior>(&ProtoResourceFromFile<LstmPrior>)) {}

MeanStdDevResourceBuilder::MeanStdDevResourceBuilder()
    : ResourceBuilderBase("MeanStdDev", IndependentFactory<lstm::MeanStdDev>(
                                            &ProtoResourceFromFile<lstm::MeanStdDev>)) {}

// Registration is what lets a ResourceDef pick a builder by its classname string.
REGISTER_CLASS(NeuralNetworkResourceResourceBuilder);
REGISTER_CLASS(LstmPriorResourceBuilder);
REGISTER_CLASS(MeanStdDevResourceBuilder);

}  // namespace vesko
