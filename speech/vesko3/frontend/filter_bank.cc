/*
 * Turns a power spectrum into mel-spaced triangular channel sums, optionally followed by a floored
 * logarithm. Init does the costly work once: it validates the parameters, places and warps the
 * channel peaks, gives each bin a channel and a weight, and condenses that into ranges of bins per
 * channel. ComputeFrame then splits each bin between two neighbouring channels and sums along
 * those ranges. Init must succeed before ComputeFrame is called, and both write the same member
 * tables, so one object cannot serve two threads at once.
 */
#include "speech/vesko3/frontend/filter_bank.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/fft.h"

namespace vesko {

// 1000 Hz comes out at about 1127 * ln(2.4286) = 1000 mel.
float HzToMel(float hz) {
  return static_cast<float>(1127.0 * std::log(1.0 + hz / 700.0));
}

float MelToHz(float mel) {
  return static_cast<float>(700.0 * (std::exp(mel / 1127.0) - 1.0));
}

// Three straight pieces that meet at the breaks: slope r in the middle, and outer pieces that
// bring the band limits back to themselves. Each break is placed so that its input and output
// average to the parameter. With a factor of 1.1 and an upper break of 3500 Hz, r is 0.909, upper
// is 7000 / 1.909 = 3667 Hz, and it maps to 3333 Hz.
float FilterBank::Warp(float f) const {
  const float r = 1.0f / warp_factor_;
  const float upper = static_cast<float>(
      2.0 * params_.vt_upper_break() / (static_cast<double>(r) + 1.0));
  const float lower = static_cast<float>(
      2.0 * params_.vt_lower_break() / (static_cast<double>(r) + 1.0));
  const float high = params_.upper_band_limit();
  const float low = params_.lower_band_limit();
  if (f > upper) {
    return r * upper + ((high - r * upper) / (high - upper)) * (f - upper);
  }
  if (f >= lower) return r * f;
  return low + ((r * lower - low) / (lower - low)) * (f - low);
}

Res FilterBank::Init(const Params& params) {
  // Cleared first so that a failed Init after a good one leaves ComputeFrame refusing frames
  // instead of using half-built tables.
  configured_ = false;
  if (!params.HasExtension(FilterBankParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Does not contain "
                        "FilterBankParams extension.");
  }
  params_ = params.GetExtension(FilterBankParams::id);
  if (!params.HasExtension(FftParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Does not contain "
                        "FftParamsParams extension, needed to determin "
                        "spectrum_size");
  }
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. FilterBank requires "
                        "RecognizerSessionParams extension.");
  }
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
  const float rate = params_.sample_rate_override() > 0.0f
                         ? params_.sample_rate_override()
                         : session.sample_rate();
  // Written as a negation so that a NaN rate is refused too. The band limit checks below use the
  // same form.
  if (!(rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": sample rate ", rate,
                            " must be positive."));
  }
  const float half_rate = rate * 0.5f;
  if (!params_.allow_extension_beyond_nyquist_freq() &&
      params_.upper_band_limit() > half_rate) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": params->upper_band_limit()=",
                            params_.upper_band_limit(),
                            " must be <= (sample_rate * 0.5)=", half_rate,
                            ", did you pass a raw file or forget to set "
                            "allow_extension_beyond_nyquist_freq?"));
  }
  // Numbers outside the enumerations arrive among the unknown fields and
  // would read as the defaults.
  if (!FilterBankParams::SummationDomain_IsValid(params_.summation_domain()) ||
      EnumValueArrivedUnknown(params_,
                              FilterBankParams::kSummationDomainFieldNumber)) {
    return Res(INITIALIZATION_ERROR, "Invalid summation domain");
  }
  if (!FilterBankParams::OutputTransform_IsValid(params_.output_transform()) ||
      EnumValueArrivedUnknown(params_,
                              FilterBankParams::kOutputTransformFieldNumber)) {
    return Res(INITIALIZATION_ERROR, "Invalid output transform");
  }

  // The stream's own factor beats the session's, and without either the factor is 1.
  warp_factor_ = 1.0f;
  if (session.has_vt_warp_factor()) warp_factor_ = session.vt_warp_factor();
  if (params_.has_vt_warp_factor()) warp_factor_ = params_.vt_warp_factor();
  // A break at or above half the rate moves to three quarters of it, in the local copy of the
  // parameters: 2250 Hz at a rate of 6000.
  if (warp_factor_ != 1.0f && params_.vt_upper_break() >= half_rate) {
    params_.set_vt_upper_break(0.375f * rate);
  }

  FftSize fft_size;
  RETURN_IF_ERROR(
      ComputeFftSize(params.GetExtension(FftParams::id), rate, &fft_size));
  num_bins_ = fft_size.num_bins;
  // bin_width_ divides by num_bins_ - 1, so a single bin would divide by zero.
  if (num_bins_ < 2) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": a spectrum of ", num_bins_,
                            " bins is too small for a filter bank."));
  }
  const int32_t channels = params_.channel_count();
  if (channels < 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": channel_count ", channels,
                            " must be > 0."));
  }
  // A channel needs a bin of the spectrum; more would only size the output
  // frames (and the tables here) by the parameter alone.
  if (channels > num_bins_) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": channel_count ", channels,
                            " exceeds the spectrum's ", num_bins_, " bins."));
  }

  const float lower = params_.lower_band_limit();
  const float upper = params_.upper_band_limit();
  if (!(lower >= 0.0f)) {
    return Res(INITIALIZATION_ERROR, name() + ": lower_frequency_limit >= 0.0f");
  }
  if (!(upper > lower)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": upper_frequency_limit > lower_frequency_limit");
  }
  const float mel_lower = HzToMel(lower);
  // The band is cut into channels + 1 equal mel steps, because each triangle reaches from the peak
  // before its own to the peak after it. With 20 channels, centers_[0] to centers_[19] are peaks
  // and centers_[20] is the upper limit.
  const float step =
      (HzToMel(upper) - mel_lower) / static_cast<float>(channels + 1);
  centers_.resize(channels + 1);
  for (int32_t k = 0; k <= channels; ++k) {
    centers_[k] = std::fma(step, static_cast<float>(k + 1), mel_lower);
  }
  // Factors within about 1e-6 of 1 skip the warp, which leaves the centres bit for bit unchanged
  // instead of sending them through Hz and back.
  if (warp_factor_ > 1.000001f || warp_factor_ < 0.999999f) {
    for (float& c : centers_) c = HzToMel(Warp(MelToHz(c)));
  }

  bin_width_ = static_cast<float>(static_cast<double>(rate) * 0.5 /
                                  (num_bins_ - 1));
  // The lower limit is rounded to the nearest bin and the next one is taken: at 15.625 Hz per bin,
  // 125 Hz is bin 8, so the range starts at 9. The upper limit rounds down, 3800 Hz giving 243,
  // and is capped because it may lie beyond half the rate. A first bin above the last is possible
  // and leaves the sums empty.
  first_bin_ = static_cast<int32_t>(lower / bin_width_ + 1.5);
  last_bin_ = std::min(static_cast<int32_t>(upper / bin_width_), num_bins_ - 1);
  bin_channels_.assign(num_bins_, -2);
  weights_.assign(num_bins_, 0.0f);
  // j is kept from bin to bin because t rises with i, so one pass over the centres serves the
  // whole spectrum.
  int32_t j = 0;
  for (int32_t i = 0; i < num_bins_; ++i) {
    if (i < first_bin_ || i > last_bin_) continue;
    const float t = HzToMel(static_cast<float>(i) * bin_width_);
    while (centers_[j] < t && j < channels) ++j;
    const int32_t g = j - 1;
    bin_channels_[i] = g;
    // The weight falls from 1 at peak g to 0 at peak g + 1. With peaks at 100 and 200 mel, a bin
    // at 125 gives 0.75 to channel g, and the other 0.25 goes to g + 1.
    const float weight =
        g == -1 ? (centers_[0] - t) / (centers_[0] - mel_lower)
                : (centers_[g + 1] - t) / (centers_[g + 1] - centers_[g]);
    if (weight < 0.0f) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Filter bank weight at index ", i,
                              " is negative."));
    }
    // Needed besides the sign check because a NaN, such as 0 / 0 from two equal centres, does not
    // compare as negative.
    if (!std::isfinite(weight)) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Filter bank weight at index ", i,
                              " is not finite."));
    }
    weights_[i] = weight;
  }
  // Starting every edge at the end value gives channels without bins an empty range. If bins 9 to
  // 12 have channels -1, -1, 0 and 2, the edges become 9, 11, 12, 12 and then 13, so channel 1 has
  // no falling bins.
  edges_.assign(channels + 2, std::max(first_bin_, last_bin_ + 1));
  int32_t next = -1;  // the first g whose edge is still open
  for (int32_t i = first_bin_; i <= last_bin_; ++i) {
    for (; next <= bin_channels_[i]; ++next) edges_[next + 1] = i;
  }
  falling_.assign(num_bins_, 0.0f);
  rising_.assign(num_bins_, 0.0f);
  output_dimension = channels;
  configured_ = true;
  return Res();
}

Res FilterBank::ComputeFrame(const Frame& input, Frame* output) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const std::vector<float>& spectrum = input.channels[0];
  // Bins above last_bin_ are not read, so a spectrum shorter than num_bins_ is accepted as long as
  // it reaches that bin.
  if (static_cast<int32_t>(spectrum.size()) <= last_bin_) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": spectrum of ", spectrum.size(),
                            " values, ", last_bin_ + 1, " needed."));
  }
  std::vector<float>& y = output->channels[0];
  const int32_t channels = params_.channel_count();
  const bool magnitude =
      params_.summation_domain() == FilterBankParams::SUM_MAGNITUDE;
  // Bin i adds b = a w_i to its channel g and a - b to channel g + 1. Each
  // channel's sum runs over its bins in increasing order: the rising edge
  // (bins of channel g - 1), then the falling edge.
  const float* s = spectrum.data();
  const float* w = weights_.data();
  float* falling = falling_.data();
  float* rising = rising_.data();
  if (magnitude) {
    for (int32_t i = first_bin_; i <= last_bin_; ++i) {
      // The input is taken as power, so the root gives the magnitude.
      const float a = std::sqrt(s[i]);
      falling[i] = a * w[i];
      rising[i] = a - falling[i];
    }
  } else {
    for (int32_t i = first_bin_; i <= last_bin_; ++i) {
      falling[i] = s[i] * w[i];
      rising[i] = s[i] - falling[i];
    }
  }
  const int32_t* edges = edges_.data();
  for (int32_t k = 0; k < channels; ++k) {
    // The sum starts from what the output already holds, so y must arrive with channel_count
    // values, zeros for a plain result.
    float sum = y[k];
    // With edges 9, 11 and 12, channel 0 takes the rising shares of bins 9 and 10 and the falling
    // share of bin 11. Falling shares before the first peak and rising shares after the last
    // belong to no channel and drop out.
    for (int32_t i = edges[k]; i < edges[k + 1]; ++i) sum += rising[i];
    for (int32_t i = edges[k + 1]; i < edges[k + 2]; ++i) sum += falling[i];
    y[k] = sum;
  }
  if (params_.output_transform() == FilterBankParams::OUTPUT_LOG) {
    // The floor keeps an empty or silent channel from giving minus infinity: a floor of 1 turns a
    // sum of 0 into ln 1 = 0.
    const float floor = params_.fbank_output_floor();
    for (int32_t k = 0; k < channels; ++k) {
      // std::max keeps a NaN first argument.
      y[k] = static_cast<float>(
          std::log(static_cast<double>(std::max(y[k], floor))));
    }
  }
  return Res();
}

// Lets the registry create the class by its name, "FilterBank".
REGISTER_CLASS(FilterBank);

}  // namespace vesko
