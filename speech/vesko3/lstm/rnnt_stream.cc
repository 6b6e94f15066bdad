#include "speech/vesko3/lstm/rnnt_stream.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

bool EndsSegment(const Signal& signal) {
  if (dynamic_cast<const UtteranceEndSignal*>(&signal) != nullptr) return true;
  const auto* flush = dynamic_cast<const FlushSignal*>(&signal);
  return flush != nullptr && flush->end_of_segment;
}

int64_t WallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RnntEncoderStream::RnntEncoderStream() = default;
RnntEncoderStream::~RnntEncoderStream() = default;

std::string RnntEncoderStream::LogFilePath(const std::string& dir, const std::string& ref,
                                           int64_t micros) {
  // The ref comes from the pipeline definition: it names a file inside the
  // directory and nothing else.
  std::string name = ref;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return absl::StrCat(dir, "/", name, "_log_", micros, ".proto");
}

Res RnntEncoderStream::Init(const Params& params) {
  if (!params.HasExtension(RnntEncoderStreamParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must specify parameters of type RnntEncoderStreamParams");
  }
  params_ = params.GetExtension(RnntEncoderStreamParams::id);
  ResourceManager* manager = GetResourceManager();
  CHECK(manager != nullptr) << "GetResourceManager()";
  encoder_network_resource_ = nullptr;
  RETURN_IF_ERROR(manager->GetResource(params_.encoder_network_ref(), &encoder_network_resource_));
  CHECK(encoder_network_resource_ != nullptr) << "encoder_network_resource_ != nullptr";
  input_mean_std_dev_ = nullptr;
  if (params_.has_input_mean_std_dev_ref()) {
    RETURN_IF_ERROR(
        manager->GetResource(params_.input_mean_std_dev_ref(), &input_mean_std_dev_));
    CHECK(input_mean_std_dev_ != nullptr) << "input_mean_std_dev_ != nullptr";
  }

  std::unique_ptr<kefo::InferenceRunner> runner(encoder_network_resource_->CreateInferenceRunner());
  CHECK(runner != nullptr) << "runner (resource '" << params_.encoder_network_ref() << "'"
                           << (encoder_network_resource_->accelerator_model_file().empty()
                                   ? ""
                                   : " names an accelerator model, which nothing here runs")
                           << ")";
  int rank = 0;
  const int* dims = runner->GetOutputDims(&rank);
  CHECK(rank > 0) << "runner output shape";
  output_dimension_ = dims[rank - 1];

  inference_log_.Clear();
  if (!absl::GetFlag(FLAGS_rnnt_inference_log_dir).empty()) {
    const kefo::NeuralNetworkConfig* config = encoder_network_resource_->GetNeuralNetworkConfig();
    CHECK(config != nullptr) << "encoder_network_resource_->GetNeuralNetworkConfig()";
    runner.reset();
    encoder_ = std::make_unique<KefoNetwork>(*config, &inference_log_);
  } else {
    encoder_ = std::make_unique<KefoNetwork>(std::move(runner));
  }

  // Normalisation reads one mean and one deviation per encoder input.
  const int n_inputs = encoder_->num_inputs();
  if (input_mean_std_dev_ != nullptr && (input_mean_std_dev_->mean_size() < n_inputs ||
                                         input_mean_std_dev_->std_dev_size() < n_inputs)) {
    encoder_.reset();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("MeanStdDev resource '", params_.input_mean_std_dev_ref(), "' has ",
                            input_mean_std_dev_->mean_size(), " means and ",
                            input_mean_std_dev_->std_dev_size(),
                            " standard deviations; the encoder needs one of each for its ",
                            n_inputs, " inputs"));
  }
  padding_template_.reset();
  last_frame_time_ = 0;
  last_reset_time_ = 0;
  return Res();
}

Res RnntEncoderStream::ProcessData(InputPtr input, OutputQueue* queue) {
  if (encoder_ == nullptr) return NotInitialised();
  const size_t size = input->GetFrame().size();
  if (size != static_cast<size_t>(encoder_->num_inputs())) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat("Frame Vector dimension must be ", encoder_->num_inputs(), " and is ",
                            size, "; Ensure your configuration is set appropriately."));
  }
  return EncodeFrame(*input, true, queue);
}

Res RnntEncoderStream::EncodeFrame(const Frame& input, bool normalise, OutputQueue* queue) {
  auto output = std::make_shared<Frame>();
  output->timestamp = input.timestamp;
  output->index = input.index;
  last_frame_time_ = input.timestamp;

  const std::vector<float>& x = input.GetFrame();
  padding_template_ = std::make_shared<Frame>();
  padding_template_->timestamp = input.timestamp;
  padding_template_->index = input.index;
  padding_template_->SetDimension(static_cast<int32_t>(x.size()));

  std::vector<float> values = x;
  if (normalise && input_mean_std_dev_ != nullptr) {
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = (values[i] - input_mean_std_dev_->mean(i)) / input_mean_std_dev_->std_dev(i);
    }
  }
  std::vector<float> result = encoder_->Compute(values);
  result.resize(output_dimension_);
  output->SetDimension(output_dimension_);
  *output->MutableFrame() = std::move(result);
  queue->push_back(std::move(output));
  return Res();
}

Res RnntEncoderStream::NotInitialised() const {
  return Res(GENERIC_STREAM_FAILURE, "RnntEncoderStream " + name() + " is not initialised");
}

Res RnntEncoderStream::ProcessSignal(SignalPtr signal, OutputQueue* queue) {
  if (encoder_ == nullptr) return NotInitialised();
  if (EndsSegment(*signal)) {
    const std::string dir = absl::GetFlag(FLAGS_rnnt_inference_log_dir);
    if (!dir.empty() && dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
      RETURN_IF_ERROR(
          WriteBinaryProto(LogFilePath(dir, params_.encoder_network_ref(), WallClockMicros()),
                           inference_log_.GetNetworkInferenceLog()));
      inference_log_.Clear();
    }
    if (params_.eos_frame_repetition() > 0 && padding_template_ != nullptr) {
      for (int i = 0; i < params_.eos_frame_repetition(); ++i) {
        Frame padding;
        padding.timestamp = padding_template_->timestamp;
        padding.index = padding_template_->index;
        padding.SetDimension(padding_template_->Dimension());
        std::fill(padding.MutableFrame()->begin(), padding.MutableFrame()->end(),
                  params_.eos_frame_value());
        RETURN_IF_ERROR(EncodeFrame(padding, false, queue));
      }
    }
    if (params_.reset_state()) {
      // Whole milliseconds of frame time since the last reset.
      const int64_t elapsed_ms = (last_frame_time_ - last_reset_time_) / 1000000;
      if (elapsed_ms >= params_.reset_period_ms()) {
        encoder_->ResetState();
        last_reset_time_ = last_frame_time_;
      }
    }
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(RnntEncoderStream);

}  // namespace vesko
