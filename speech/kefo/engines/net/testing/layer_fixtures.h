// Test support: small layer configurations with random weights, in either
// weight type, for the layer tests. Header only.
#ifndef SPEECH_KEFO_ENGINES_NET_TESTING_LAYER_FIXTURES_H_
#define SPEECH_KEFO_ENGINES_NET_TESTING_LAYER_FIXTURES_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
KEFO_BUILD_NAMESPACE_BEGIN
namespace testing {

inline std::vector<float> RandomFloats(int n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Float weights of a matrix; for an 8-bit matrix their codes over [-1, 1]
// (type 1), so that a float and an 8-bit layer can share weights.
inline void FillMatrix(KefoMatrix* m, int weight_type, const std::vector<float>& w, int layout) {
  m->layout = layout;
  if (weight_type == TYPE_FLOAT) {
    std::copy(w.begin(), w.end(), m->mutable_float_values());
  } else {
    m->range_min = -1.0f;
    m->range_max = 1.0f;
    m->quantization_type = 1;
    QuantizeRow(w.data(), static_cast<int>(w.size()), m->mutable_uint8_values(), 1, -1.0f, 1.0f);
  }
}

// Fills a DnnLayerConfig (standing alone or inside another configuration,
// after Populate sized it): random biases, and one n_outputs × n_inputs
// matrix per connection id, column-major and one row per output by turns.
inline void FillDnn(DnnLayerConfig* c, int activation, const std::vector<int16_t>& ids,
                    uint32_t seed) {
  c->activation = activation;
  c->version = 2;
  const std::vector<float> biases = RandomFloats(c->n_outputs, seed + 100);
  std::copy(biases.begin(), biases.end(), c->biases);
  for (size_t i = 0; i < ids.size(); ++i) {
    c->input_connection_ids[i] = ids[i];
    FillMatrix(&c->weight_matrices[i], c->weight_type,
               RandomFloats(c->n_inputs * c->n_outputs, seed + i), static_cast<int>(i % 2));
  }
}

inline std::unique_ptr<DnnLayerConfig> MakeDnn(int n_inputs, int n_outputs, int activation,
                                               int weight_type, const std::vector<int16_t>& ids,
                                               uint32_t seed) {
  auto c = std::make_unique<DnnLayerConfig>();
  c->n_inputs = n_inputs;
  c->n_outputs = n_outputs;
  c->weight_type = weight_type;
  c->n_input_connections = static_cast<int16_t>(ids.size());
  Populate(*DnnLayerConfig::Layout(), c.get(), seed);
  FillDnn(c.get(), activation, ids, seed);
  return c;
}

// Sets the sizing fields of an embedded DnnLayerConfig before Populate.
inline void SizeDnn(DnnLayerConfig* c, int n_inputs, int n_outputs, int weight_type,
                    int n_connections) {
  c->n_inputs = n_inputs;
  c->n_outputs = n_outputs;
  c->weight_type = weight_type;
  c->n_input_connections = static_cast<int16_t>(n_connections);
}

}  // namespace testing
KEFO_BUILD_NAMESPACE_END
}  // namespace kefo

#endif  // SPEECH_KEFO_ENGINES_NET_TESTING_LAYER_FIXTURES_H_
