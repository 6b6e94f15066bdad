// Feeds arbitrary bytes to the DNN model-file reader as the "NeuralNet"
// resource reads them: the bytes are written to a file, which
// NeuralNet::ReadMapped maps with each slow core's name. A net the reader
// accepts is evaluated once on a batch of two frames (small nets only): the
// forward pass, every output unit, and the packed round trip of the output
// layer's input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/dnn/neural_net.h"

namespace {

// Keeps a step's work bounded.
bool Small(const vesko::NeuralNetConfig& config) {
  int64_t work = 0;
  for (const vesko::NeuralNetLayer& layer : config.layer()) {
    work += int64_t{layer.input_dimension() + 1} * (layer.output_dimension() + 1);
  }
  return work < (1 << 20);
}

void Evaluate(const vesko::NeuralNet& net) {
  if (!Small(net.config())) return;
  const int dim = net.config().layer(0).output_dimension();
  vesko::NeuralNet::Frames frames;
  for (int f = 0; f < 2; ++f) {
    auto frame = std::make_shared<vesko::Frame>();
    frame->MutableFrame()->assign(dim, f == 0 ? 0.5f : -3.0f);
    frames.push_back(frame);
  }
  std::shared_ptr<vesko::ActivationData> activations =
      net.ComputeActivations(frames);
  std::vector<float> out;
  for (int u = 0; u < net.output_dimension(); ++u) net.GetOutput(activations, u, &out);
  vesko::NeuralNet::Frames packed;
  for (size_t f = 0; f < frames.size(); ++f) {
    auto frame = std::make_shared<vesko::Frame>();
    net.ActivationsToBuffer(*activations, false, f, frame->MutableFrame());
    packed.push_back(frame);
  }
  std::shared_ptr<vesko::ActivationData> restored =
      net.ActivationsFromBuffer(packed);
  if (net.output_dimension() > 0) net.GetOutput(restored, 0, &out);
  net.KeepLastFrames(1, activations.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/neural_net_fuzzer_" + std::to_string(getpid()) + ".dnn";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) return 0;
  for (const char* core :
       {"SlowFloatMatrixCore", "SlowUnsignedIntMatrixCore",
        "SlowSignedIntMatrixCore", "SlowFixedPointSignedIntMatrixCore"}) {
    std::unique_ptr<vesko::NeuralNet> net =
        vesko::NeuralNet::ReadMapped(core, path);
    if (net != nullptr) Evaluate(*net);
  }
  std::remove(path.c_str());
  return 0;
}
