// Feeds arbitrary bytes to the network configuration loader, from memory,
// through the engine's entry point (createLoader, then LoadFromStream, with
// updating on), in the build the fuzzer is compiled for (KEFO_ENGINE_V2
// selects the older one). A configuration that loads must then hold arrays
// and matrices at least as long as their size rules say: every last element
// is touched, so AddressSanitizer reports any that is short. Every other
// outcome must leave a configuration that destroys cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_loader.h"
#include "speech/kefo/engines/net/network_config_schema.h"
#include "speech/kefo/inference_engine.h"
#include "speech/micro/data/memory_io_stream.h"

namespace {

using kefo::KefoMatrix;
using kefo::schema::FieldLayout;
using kefo::schema::Kind;
using kefo::schema::StructLayout;
using speech_data::DataStruct;

volatile uint8_t sink;

void Touch(const void* p, uint64_t bytes) {
  if (bytes == 0) return;
  if (p == nullptr) std::abort();
  sink = static_cast<const uint8_t*>(p)[bytes - 1];
}

void TouchMatrix(const KefoMatrix& m) {
  if (!m.MatrixValuesInitialized()) return;
  Touch(m.raw_values(), m.size() * kefo::BytesPerElement(m.storage_type()));
}

void Walk(const StructLayout& layout, DataStruct* s) {
  for (size_t i = 0; i < layout.num_fields; ++i) {
    const FieldLayout& f = layout.fields[i];
    if (!kefo::schema::InBuild(f)) continue;
    void* p = f.member(s);
    const int64_t n = f.count == nullptr ? 0 : f.count(s);
    switch (f.kind) {
      case Kind::kArray:
        Touch(*static_cast<void**>(p), static_cast<uint64_t>(n) * f.width);
        break;
      case Kind::kMatrixArray: {
        KefoMatrix* matrices = *static_cast<KefoMatrix**>(p);
        for (int64_t k = 0; k < n; ++k) TouchMatrix(matrices[k]);
        break;
      }
      case Kind::kMatrix:
        if (KefoMatrix* m = *static_cast<KefoMatrix**>(p)) TouchMatrix(*m);
        break;
      case Kind::kEmbedded:
        Walk(*f.sub(), static_cast<DataStruct*>(p));
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  speech_data::MemoryInputStream stream(data, size);
  kefo::NeuralNetworkConfig config;
  std::unique_ptr<kefo::NetworkConfigLoader> loader(
      kefo::InferenceEngine::createLoader(&config));
  if (loader->LoadFromStream(&stream) != 2) return 0;
  for (int32_t i = 0; i < config.layers_size; ++i) {
    kefo::LayerConfig* layer = config.layers[i];
    (void)layer->DisplayName();
    for (int c = 0; c < layer->n_connections; ++c) sink = layer->connections[c].to & 0xff;
    const StructLayout* layout = nullptr;
    switch (layer->config_type) {
      case kefo::kLstm: layout = kefo::LstmLayerConfig::Layout(); break;
      case kefo::kDnn: layout = kefo::DnnLayerConfig::Layout(); break;
      case kefo::kRecurrent: layout = kefo::RecurrentLayerConfig::Layout(); break;
      case kefo::kConvolution: layout = kefo::ConvolutionLayerConfig::Layout(); break;
      case kefo::kDnnWithAuxInput: layout = kefo::DnnWithAuxInputLayerConfig::Layout(); break;
      case kefo::kEmbedding: layout = kefo::EmbeddingLayerConfig::Layout(); break;
      case kefo::kSparseOutputDnn: layout = kefo::SparseOutputDnnLayerConfig::Layout(); break;
      case kefo::kSvdf: layout = kefo::SvdfLayerConfig::Layout(); break;
      default: std::abort();  // the reader accepts only this build's types
    }
    Walk(*layout, layer->config);
  }
  return 0;
}
