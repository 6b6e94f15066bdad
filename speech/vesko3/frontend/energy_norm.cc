/*
 * Smooths a one-value energy stream into a running level and outputs the energy minus that level,
 * or a 0/1 decision on the difference. ComputeFrame moves the level first and subtracts
 * afterwards, so an output already contains the frame's own share in the level.
 */
#include "speech/vesko3/frontend/energy_norm.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res EnergyNorm::Init(const Params& params) {
  const EnergyNormParams& p = params.GetExtension(EnergyNormParams::id);
  alpha_ = p.alpha();
  beta_ = p.beta();
  clipping_noise_scale_ = p.clipping_noise_scale();
  use_endpointing_threshold_ = p.use_endpointing_threshold();
  energy_ep_threshold_ = p.energy_ep_threshold();
  level_ = 0.0f;
  output_dimension = 1;
  return Res();
}

Res EnergyNorm::ComputeFrame(const Frame& input, Frame* output) {
  const size_t size = input.channels.empty() ? 0 : input.channels[0].size();
  if (size != 1) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": Expected input_size of 1 instead of ",
                            size));
  }
  const float x = input.channels[0][0];
  float filter_input = x;
  float c = beta_;
  if (x > level_) {
    // The + 1 lets the level leave 0: with a scale of 1.5 the first limit is 1.5, so an input of
    // 50 counts as 1.5.
    const float limit = static_cast<float>(
        (static_cast<double>(level_) + 1.0) *
        static_cast<double>(clipping_noise_scale_));
    if (limit < x && clipping_noise_scale_ > 0.0f) filter_input = limit;
    c = alpha_;
  }
  const float old_part = c * level_;
  // The fma rounds once, after old_part was rounded to float; regrouping the terms can change the
  // last bit.
  level_ = static_cast<float>(std::fma(1.0 - static_cast<double>(c),
                                       static_cast<double>(filter_input),
                                       static_cast<double>(old_part)));
  float value = x - level_;
  if (use_endpointing_threshold_) {
    value = value < energy_ep_threshold_ ? 0.0f : 1.0f;
  }
  output->channels[0][0] = value;
  return Res();
}

REGISTER_CLASS(EnergyNorm);

}  // namespace vesko
