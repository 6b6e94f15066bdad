// Seeds of the pipeline fuzzer in the phone recognizer's build: a front end
// with the phone forms of the framer and frame stacker parameters, and
// pipelines of the LSTM and RNN-T encoder streams over network, prior and
// mean and deviation resources, in text and wire format. Resource files are
// the pipeline file itself, the one file the fuzzer provides; an accelerator
// model is only named, so its resource loads and the stream's Init runs.
#include "fuzz/fuzz_support.h"
#include "google/protobuf/text_format.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace {

// Each row holds a seed name and a text-format PipelineDef. The file name input.pipeline has to
// match the one under which LLVMFuzzerTestOneInput writes its input; another name would refer to a
// file that the fuzzer does not write. Names tie the parts of a row together: in lstm,
// neural_network_config_ref "net" refers to the resource named net, while connect and thread
// entries refer to streams. The rows also vary the optional references: rnnt_encoder sets
// input_mean_std_dev_ref, and rnnt_encoder_accelerator leaves it out.
constexpr const char* kPipelines[][2] = {
    {"stacker", R"(
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer"
  params { [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 sample_rate: 0 } } }
stream { name: "stack" classname: "FrameStacker"
  params { [vesko.FrameStackerParams.id] { left_context: 2 right_context: 1 frame_zero_padding: true } } }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "stack" }
thread { stream: "stack" }
)"},
    {"lstm", R"(
resource { name: "net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: "input.pipeline" } } }
resource { name: "prior" classname: "LstmPrior"
  params { [vesko.ProtoParams.id] { filename: "input.pipeline" } } }
resource { name: "norm" classname: "MeanStdDev"
  params { [vesko.ProtoParams.id] { filename: "input.pipeline" } } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "lstm" classname: "LstmComputeStream"
  params { [vesko.LstmComputeStreamParams.id] {
    neural_network_config_ref: "net" lstm_prior_ref: "prior"
    normalize_input_frames: true input_mean_stddev_ref: "norm" } } }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "lstm" }
)"},
    {"lstm_tflite", R"(
resource { name: "net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] {
    filename: "input.pipeline" model_type: TENSORFLOW_LITE
    tflite_settings { input_index: 0 output_index: 1 } } } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "lstm" classname: "LstmComputeStream"
  params { [vesko.LstmComputeStreamParams.id] { neural_network_config_ref: "net"
    normalize_input_frames: false } } }
connect { from: "input" to: "lstm" }
)"},
    {"lstm_accelerator", R"(
resource { name: "net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] {
    filename: "input.pipeline" model_type: VELTRA_NPU initial_sequence_length: 2 } } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "lstm" classname: "LstmComputeStream"
  params { [vesko.LstmComputeStreamParams.id] { neural_network_config_ref: "net"
    normalize_input_frames: false expected_sequence_length: 2 } } }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "lstm" }
thread { stream: "lstm" }
)"},
    {"rnnt_encoder", R"(
resource { name: "net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] { filename: "input.pipeline" } } }
resource { name: "norm" classname: "MeanStdDev"
  params { [vesko.ProtoParams.id] { filename: "input.pipeline" } } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "framer" classname: "Framer" }
stream { name: "encoder" classname: "RnntEncoderStream"
  params { [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: "net"
    input_mean_std_dev_ref: "norm" eos_frame_repetition: 2 } } }
connect { from: "input" to: "framer" }
connect { from: "framer" to: "encoder" }
)"},
    {"rnnt_encoder_accelerator", R"(
resource { name: "net" classname: "NeuralNetworkResource"
  params { [vesko.NeuralNetworkResourceParams.id] {
    filename: "input.pipeline" model_type: VELTRA_NPU } } }
stream { name: "input" classname: "AudioDecoderStream" }
stream { name: "encoder" classname: "RnntEncoderStream"
  params { [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: "net" } } }
connect { from: "input" to: "encoder" }
thread { stream: "encoder" }
)"},
};

}  // namespace

// Turns each row into two seeds, so the six rows give twelve. The front-end seed file defines this
// same function, so a program can link only one of the two files.
std::vector<fuzz::Seed> fuzz::Seeds() {
  std::vector<Seed> seeds;
  for (const auto& [name, text] : kPipelines) {
    vesko::PipelineDef def;
    // Parsing fails on an unknown field, and also on a bracketed extension name whose .proto is
    // not linked into this program. Adding a row with a new parameter message may therefore need a
    // new build dependency.
    Require(google::protobuf::TextFormat::ParseFromString(text, &def));
    seeds.emplace_back(std::string(name) + ".txt", text);
    // Serialised from the parsed message, so both seeds of a row describe the same pipeline. The
    // fuzzer reads any input in both formats, so the suffix only keeps the two names apart.
    seeds.emplace_back(std::string(name) + ".bin", def.SerializeAsString());
  }
  return seeds;
}
