// Loading a network configuration of about 50 MB (a stack of six LSTM
// layers of 512 cells with float weights) with the engine's loader from a
// warm page cache, against one fread of the same file into one buffer. Both
// allocate their memory afresh each time, so both pay the page faults of
// first touch. Prints the best of seven runs of each and their ratio.
//
// Usage: kefo_load_bench [FILE]   (default: a file in the temporary
// directory, removed afterwards)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_loader.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/inference_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLayers = 6;
constexpr int kCells = 512;

std::string WriteNetwork(const std::string& path) {
  std::unique_ptr<kefo::LayerConfig> layers[kLayers];
  for (int i = 0; i < kLayers; ++i) {
    auto layer = std::make_unique<kefo::LayerConfig>();
    layer->config_type = kefo::kLstm;
    layer->id = static_cast<int16_t>(i);
    layer->layer_mode = i == 0 ? kefo::kInputLayer : i == kLayers - 1 ? kefo::kOutputLayer : 0;
    auto* lstm = new kefo::LstmLayerConfig();
    lstm->n_inputs = kCells;
    lstm->n_outputs = kCells;
    lstm->n_cells = kCells;
    lstm->n_input_connections = 1;
    layer->config = lstm;
    kefo::testing::Populate(*kefo::LstmLayerConfig::Layout(), lstm, i);
    layers[i] = std::move(layer);
  }
  auto net = kefo::testing::MakeNetwork(layers, kLayers);
  const std::string bytes = kefo::testing::Write(*net);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
  return bytes;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double LoadOnce(const std::string& path) {
  auto config = std::make_unique<kefo::NeuralNetworkConfig>();
  std::unique_ptr<kefo::NetworkConfigLoader> loader(
      kefo::InferenceEngine::createLoader(config.get()));
  const Clock::time_point start = Clock::now();
  const int result = loader->LoadFromFile(path);
  const double t = Seconds(start);
  if (result != 2) {
    std::fprintf(stderr, "load result %d\n", result);
    std::exit(1);
  }
  return t;
}

double ReadOnce(const std::string& path, size_t size) {
  const Clock::time_point start = Clock::now();
  std::unique_ptr<char[]> buffer(new char[size]);
  FILE* f = std::fopen(path.c_str(), "rb");
  const size_t got = std::fread(buffer.get(), 1, size, f);
  std::fclose(f);
  const double t = Seconds(start);
  if (got != size) std::exit(1);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own_file = argc < 2;
  const std::string path = own_file ? std::string(P_tmpdir) + "/kefo_load_bench.bin" : argv[1];
  const size_t size = WriteNetwork(path).size();
  ReadOnce(path, size);  // warm the page cache
  double load = 1e9, read = 1e9;
  for (int run = 0; run < 7; ++run) {
    load = std::min(load, LoadOnce(path));
    read = std::min(read, ReadOnce(path, size));
  }
  std::printf("file: %.1f MB\n", static_cast<double>(size) / 1e6);
  std::printf("LoadFromFile: %.2f ms\n", load * 1e3);
  std::printf("fread:        %.2f ms\n", read * 1e3);
  std::printf("ratio:        %.2f (target at most 1.5)\n", load / read);
  if (own_file) std::remove(path.c_str());
  return 0;
}
