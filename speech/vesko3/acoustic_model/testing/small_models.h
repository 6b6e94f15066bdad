// Test support: small model files for the resource and score-cache tests,
// written by the model writers. Dimension 8; state s of the float model has
// its two components' means at s and s + 1 in every dimension.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODELS_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace vesko {
namespace testing {

inline constexpr int32_t kSmallDim = 8;

// A float model of num_states states; with centroids > 0 also a selection
// of that many centroids, centroid k naming component k % 2 of state
// k % num_states.
inline std::string SmallFloatModel(int32_t num_states, int32_t centroids = 0) {
  auto at = [](float x) {
    return FloatComponent{0.0f, 0.0f, std::vector<float>(kSmallDim, x),
                          std::vector<float>(kSmallDim, 1.0f)};
  };
  std::vector<std::vector<FloatComponent>> states;
  for (int32_t s = 0; s < num_states; ++s) {
    states.push_back({at(static_cast<float>(s)), at(s + 1.0f)});
  }
  if (centroids == 0) {
    return FloatModelContainer(FloatTable(kSmallDim, states)).Serialize();
  }
  std::vector<std::vector<FloatComponent>> centroid_states;
  std::vector<std::vector<int32_t>> map;
  for (int32_t k = 0; k < centroids; ++k) {
    centroid_states.push_back({at(static_cast<float>(k))});
    map.push_back({k % num_states, k % 2});
  }
  return FloatModelContainer(FloatTable(kSmallDim, states),
                             FloatTable(kSmallDim, centroid_states), map)
      .Serialize();
}

// A hybrid or integer model of num_states states of one component each,
// with mahal_frac_bits fraction bits.
inline std::string SmallQuantizedModel(int32_t num_states,
                                       int32_t mahal_frac_bits = 8) {
  std::vector<std::vector<IntegerComponent>> states;
  for (int32_t s = 0; s < num_states; ++s) {
    states.push_back({{0, 100 * s, std::vector<int8_t>(kSmallDim, 0),
                       std::vector<uint16_t>(kSmallDim, 1)}});
  }
  return QuantizedModelContainer(IntegerTable(kSmallDim, states),
                                 UniformQuantization(kSmallDim, mahal_frac_bits, -1),
                                 IdentityLintrans(kSmallDim))
      .Serialize();
}

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODELS_H_
