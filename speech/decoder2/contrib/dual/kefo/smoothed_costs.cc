/*
 * Turns logits or probabilities into scaled negative logs in place. Each branch leaves smoothed
 * probabilities in the vector for the shared last loop, where a probability of 0 becomes +infinity
 * if scale is positive.
 */
#include "speech/decoder2/contrib/dual/kefo/smoothed_costs.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace speech_decoder {
namespace {

void Normalise(std::vector<float>* values) {
  float sum = 0.0f;
  for (float x : *values) sum += x;
  for (float& x : *values) x /= sum;
}

}  // namespace

void SmoothCosts(bool from_logits, std::vector<float>* costs, float temperature, float scale) {
  CHECK(costs != nullptr) << "costs != nullptr";
  if (costs->empty()) return;
  if (from_logits) {
    CHECK(temperature >= 0) << "temperature >= 0";
    const auto top = std::max_element(costs->begin(), costs->end());
    if (temperature == 0) {
      // The softmax's limit as the temperature falls to 0.
      const size_t best = top - costs->begin();
      for (size_t i = 0; i < costs->size(); ++i) (*costs)[i] = i == best ? 1.0f : 0.0f;
    } else {
      // With the maximum subtracted the largest exponent is 0, so exp cannot overflow and the sum
      // is at least 1: 1000, 1000, -1000 at temperature 1 become 1, 1, 0.
      const float m = *top;
      for (float& x : *costs) x = std::exp((x - m) / temperature);
      Normalise(costs);
    }
  } else if (temperature != 1) {
    const double power = 1.0 / temperature;
    for (float& x : *costs) x = static_cast<float>(std::pow(static_cast<double>(x), power));
    Normalise(costs);
  }
  for (float& p : *costs) p = -(std::log(p) * scale);
}

}  // namespace speech_decoder
