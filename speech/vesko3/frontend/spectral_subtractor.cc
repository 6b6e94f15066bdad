/*
 * Takes estimated noise out of a power spectrum bin by bin, working on magnitudes and squaring the
 * result back to power. Init checks the params, settles the bin count D and sets the ready flag
 * last; ComputeFrame refuses to run without that flag, then splits the frame into its vectors for
 * Subtract. SubtractionFactor decides how much of the noise magnitude goes, and Factor exposes the
 * same function for single values. Frames are independent: ComputeFrame changes no member.
 */
#include "speech/vesko3/frontend/spectral_subtractor.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/kernel_dispatch.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/fft.h"

namespace vesko {
namespace {

// SPEECH_FMA_CLONES: on x86-64 the loop is also compiled for processors with FMA,
// picked at load time, where each std::fma is one instruction instead of a
// library call; the operations and their rounding are the same.

struct Settings {
  float oversubtraction;
  float noise_low;
  float noise_high;
  float snr_low;
  float snr_high;
  float snr_low_scale;
  float snr_high_scale;
  float beta;
};

// Product of a noise ramp and an SNR scale. With noise thresholds 16 and 70, SNR thresholds 10 and
// 44, oversubtraction 0.7 and scales 1 and 0, n = 29.5 gives 0.7 x 0.25 = 0.175, s = 18.5 gives
// 0.75, and the factor is 0.13125.
SPEECH_FMA_CLONES
float SubtractionFactor(const Settings& c, float n, float s) {
  if (n < c.noise_low) return 0.0f;
  // The lower bound of 0.001 on the width holds the reciprocal to 1000 when the thresholds almost
  // meet.
  const float a =
      n < c.noise_high
          ? c.oversubtraction *
                ((n - c.noise_low) * (1.0f / std::max(c.noise_high - c.noise_low, 0.001f)))
          : c.oversubtraction;
  float g;
  if (s < c.snr_low) {
    g = c.snr_low_scale;
  } else if (s > c.snr_high) {
    g = c.snr_high_scale;
  } else {
    // With equal thresholds an SNR at them would give 0 x inf: the low scale.
    const float w = s == c.snr_low
                        ? 0.0f
                        : (s - c.snr_low) * (1.0f / (c.snr_high - c.snr_low));
    g = std::fma(w, c.snr_high_scale, c.snr_low_scale * (1.0f - w));
  }
  return a * g;
}

// Cleans the d bins of x with the noise levels peak and floor into out.
SPEECH_FMA_CLONES
void Subtract(const Settings& c, const float* x, const float* peak,
              const float* floor, int32_t d, float* out) {
  for (int32_t i = 0; i < d; ++i) {
    // A comparison with NaN is false, so NaN becomes 0 just as a negative power does, and the root
    // stays defined.
    const float e = x[i] > 0.0f ? x[i] : 0.0f;
    // Two silent levels both become 1e-6, which makes the SNR 0 dB instead of the log of 0 / 0.
    const float p = peak[i] > 1e-6f ? peak[i] : 1e-6f;
    const float f = floor[i] > 1e-6f ? floor[i] : 1e-6f;
    const float m = std::sqrt(e);
    const float n = std::sqrt(f);
    const float s = 10.0f * std::log10(p / f);
    const float cleaned = std::fma(-SubtractionFactor(c, n, s), n, m);
    // beta scales the magnitude, so the power keeps its square: 0.2 leaves 0.04 of e. A negative
    // difference has to be replaced before squaring, which would turn it into power.
    const float b = m * c.beta;
    const float r = cleaned < b ? b : cleaned;
    out[i] = r * r;
  }
}

// Filled by position, so the order here has to follow the fields of Settings.
Settings SettingsOf(const SpectralSubtractorParams& p) {
  return {p.oversubtraction_factor(),
          p.noise_low_subtraction_threshold(),
          p.noise_high_subtraction_threshold(),
          p.snr_low_subtraction_threshold(),
          p.snr_high_subtraction_threshold(),
          p.snr_low_scale(),
          p.snr_high_scale(),
          p.beta_floor_scale()};
}

}  // namespace

Res SpectralSubtractor::Init(const Params& params) {
  is_initialized_ = false;
  if (!params.HasExtension(SpectralSubtractorParams::id)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": Invalid base params. Does not ",
                            "contain SpectralSubtractorParams extension."));
  }
  params_ = params.GetExtension(SpectralSubtractorParams::id);
  if (params_.number_spectral_vectors() < 3) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": number_spectral_vectors ",
                            params_.number_spectral_vectors(),
                            " must be at least 3 (spectrum and two noise "
                            "levels)."));
  }
  int32_t bins = params_.number_channels_spectra();
  if (params_.auto_input_size()) {
    RETURN_IF_ERROR(ComputeAutoInputBins(params, params_.sample_rate_override(), name(),
                                         "SpectralSubtractor", &bins));
  }
  // The product is taken in 64 bits: 800000000 bins in 3 vectors are 2400000000 values, more than
  // an int32_t holds.
  if (bins < 0 ||
      int64_t{bins} * params_.number_spectral_vectors() > INT32_MAX) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": ", bins, " bins in ",
                            params_.number_spectral_vectors(),
                            " vectors do not make a frame."));
  }
  num_bins_ = bins;
  output_dimension = bins;
  is_initialized_ = true;
  return Res();
}

float SpectralSubtractor::Factor(float n, float s) const {
  return SubtractionFactor(SettingsOf(params_), n, s);
}

Res SpectralSubtractor::ComputeFrame(const Frame& input, Frame* output) {
  const size_t size = input.channels.empty() ? 0 : input.channels[0].size();
  const int64_t expected =
      int64_t{num_bins_} * params_.number_spectral_vectors();
  if (!is_initialized_ || static_cast<int64_t>(size) != expected) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), ": input frame of ", size,
                            " values, expected ",
                            is_initialized_ ? expected : 0,
                            is_initialized_ ? "" : " (not initialized)"));
  }
  const float* x = input.channels[0].data();
  // P starts at D and F at 2 D; vectors past the third count towards the frame size but are not
  // read.
  Subtract(SettingsOf(params_), x, x + num_bins_, x + 2 * num_bins_, num_bins_,
           output->channels[0].data());
  return Res();
}

REGISTER_CLASS(SpectralSubtractor);

}  // namespace vesko
