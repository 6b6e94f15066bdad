// Feeds arbitrary bytes to the engine the way its clients load and run a
// network: createLoader and LoadFromStream (updating on), then createRunner
// with two slots and two steps, and, when a runner is made, one Run over
// both slots and a read of every output. A configuration that the runner
// accepts must run without reading or writing out of bounds; every other
// one must be refused without a crash. KEFO_ENGINE_V2 selects the older
// build.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_loader.h"
#include "speech/kefo/inference_engine.h"
#include "speech/micro/data/memory_io_stream.h"

namespace {
volatile float sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  speech_data::MemoryInputStream stream(data, size);
  kefo::NeuralNetworkConfig config;
  std::unique_ptr<kefo::NetworkConfigLoader> loader(
      kefo::InferenceEngine::createLoader(&config));
  if (loader->LoadFromStream(&stream) != 2) return 0;
  // Widths beyond these would only make the run slow.
  if (config.n_inputs > 4096 || config.n_outputs > 4096) return 0;
  constexpr int kSlots = 2, kSteps = 2;
  std::unique_ptr<kefo::NetworkInferenceRunner> runner(
      kefo::InferenceEngine::createRunner(config, kSlots, 1, kSteps));
  if (runner == nullptr) return 0;
  int n;
  const int in = runner->GetInputDims(&n)[2];
  const int out = runner->GetOutputDims(&n)[2];
  runner->ClearBatches();
  for (int slot = 0; slot < kSlots; ++slot) {
    float* x = runner->GetInputBuffer(slot);
    for (int i = 0; i < kSteps * in; ++i) x[i] = static_cast<float>((i % 7) - 3) * 0.25f;
  }
  if (!runner->Run()) return 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    const float* y = runner->GetOutputBuffer(slot);
    for (int i = 0; i < kSteps * out; ++i) sink = y[i];
  }
  return 0;
}
