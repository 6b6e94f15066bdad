// Turning network outputs into label costs: costs = -scale * ln(p) for the
// probabilities p smoothed at a temperature.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_KEFO_SMOOTHED_COSTS_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_KEFO_SMOOTHED_COSTS_H_

#include <vector>

namespace speech_decoder {

// from_logits: *costs holds logits and becomes a softmax at `temperature`
// (>= 0, fatal otherwise; at exactly 0 the limit: probability 1 for the
// first maximum, 0 for the rest). Otherwise *costs holds probabilities,
// raised to 1 / temperature and renormalised unless temperature is 1.
// Then every p becomes -(ln(p) * scale).
void SmoothCosts(bool from_logits, std::vector<float>* costs, float temperature, float scale);

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_KEFO_SMOOTHED_COSTS_H_
