/*
 * Sizes an FFT from its configuration and turns frames of samples into spectra. ComputeFftSize
 * holds the sizing rules; Fft::Init uses them for its own buffers and ComputeAutoInputBins uses
 * them for streams that read the spectrum, so both arrive at the same bin count. Init must succeed
 * before ComputeFrame, which zero-pads the samples to the transform length, transforms them by one
 * of two routes and converts the bins to the configured output form. The routes leave the bins in
 * different orders, which the small accessors in ComputeFrame hide from the conversions.
 */
#include "speech/vesko3/frontend/fft.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/sample_conversion.h"

namespace vesko {
namespace {

// The largest transform a configuration may ask for.
constexpr int32_t kMaxFftSize = int32_t{1} << 26;

}  // namespace

Res ComputeFftSize(const FftParams& params, float sample_rate, FftSize* size) {
  // A number outside the enumeration arrives among the unknown fields and
  // would read as MAGNITUDE_SQUARED.
  if (EnumValueArrivedUnknown(params, FftParams::kOutputConversionFieldNumber)) {
    return Res(INITIALIZATION_ERROR,
               "Unknown value for FftParams::output_conversion.");
  }
  if (params.input_length_ms() <= 0) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Invalid value ", params.input_length_ms(),
                            " for FftParams::input_length_ms.  Must be > 0."));
  }
  // Written as a negation so that a NaN rate is refused too.
  if (!(sample_rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Invalid sample rate ", sample_rate,
                            " for the FFT.  Must be > 0."));
  }
  // The window length in samples is a lower bound, raised to min_fft_size if that is larger: 25 ms
  // at 16 kHz gives 400. The 64-bit type leaves room for the doubling below before the limit is
  // checked.
  int64_t length = std::max<int64_t>(
      SecondsToSamples(sample_rate, params.input_length_ms() * 0.001),
      params.min_fft_size());
  if (params.min_frequency_oversampling_ratio() > 1.0f) {
    const float product = static_cast<float>(length) *
                          params.min_frequency_oversampling_ratio();
    // Adding 0.5 and truncating rounds to nearest. The comparison comes before the cast because
    // converting an out-of-range double to an integer is undefined; an oversized product becomes
    // the limit plus 1, which the check below rejects, so the message then shows that number and
    // not the real length.
    const double rounded = static_cast<double>(product) + 0.5;
    length = rounded >= kMaxFftSize ? int64_t{kMaxFftSize} + 1
                                    : static_cast<int64_t>(rounded);
  }
  float scale = 1.0f;
  if (params.fft_overdrive()) length *= 2;
  // A positive frequency_per_bin replaces the length worked out so far, including oversampling and
  // overdrive. At 16 kHz, 40 Hz per bin asks for 400 points, which become 512 below, so the real
  // spacing is 31.25 Hz.
  if (params.frequency_per_bin() > 0.0f) {
    const float bins = std::round(sample_rate / params.frequency_per_bin());
    length = bins >= kMaxFftSize ? int64_t{kMaxFftSize} + 1
                                 : static_cast<int64_t>(bins);
    // Auto-scaling takes effect only together with frequency_per_bin; at 16 kHz the factor is 0.5.
    if (params.auto_scale_output()) scale = 8000.0f / sample_rate;
  }
  if (length > kMaxFftSize) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("FFT length ", length, " exceeds the limit of ",
                            kMaxFftSize, "."));
  }
  // Rounds up to a power of two: 400 becomes 512, with 257 bins in the half spectrum. The limit is
  // itself a power of two, so n cannot pass it or overflow. A length of 0, from a rate below half
  // of frequency_per_bin, gives n = 1.
  int32_t n = 1;
  while (n < length) n *= 2;
  size->fft_size = n;
  size->scale = scale;
  size->num_bins = params.return_full_frame() ? n : n / 2 + 1;
  switch (params.output_conversion()) {
    case FftParams::REAL_AND_IMAGINARY:
      size->output_dimension = 2 * size->num_bins;
      break;
    case FftParams::REAL_AND_IMAGINARY_STRIP_ZEROS:
      // For a half spectrum of 257 bins this is 512 values, as the imaginary parts of the first
      // and last bins are left out; they are zero for real input.
      size->output_dimension = 2 * (size->num_bins - 1);
      break;
    default:
      size->output_dimension = size->num_bins;
  }
  return Res();
}

Res ComputeAutoInputBins(const Params& params, float sample_rate_override,
                         const std::string& stream_name, const char* class_name,
                         int32_t* bins) {
  const char* missing = nullptr;
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    missing = " requires RecognizerSessionParams extension.";
  } else if (!params.HasExtension(FftParams::id)) {
    missing = " requires FftParams extension.";
  }
  if (missing != nullptr) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(stream_name, ": Invalid params. ", class_name,
                            " has auto_input_size set to true ", missing));
  }
  const float rate = sample_rate_override > 0.0f
                         ? sample_rate_override
                         : params.GetExtension(RecognizerSessionParams::id).sample_rate();
  // ComputeFftSize would refuse this rate as well, but its message does not name the stream.
  if (!(rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(stream_name, ": sample rate ", rate, " must be positive."));
  }
  FftSize size;
  // On an error *bins keeps its old value, since it is assigned only after the sizing succeeds.
  RETURN_IF_ERROR(ComputeFftSize(params.GetExtension(FftParams::id), rate, &size));
  *bins = size.num_bins;
  return Res();
}

Res Fft::Init(const Params& params) {
  // Reading an absent extension returns its defaults, so without this check a missing FftParams
  // would silently configure a default transform.
  if (!params.HasExtension(FftParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Does not contain FftParams "
                        "extension.");
  }
  params_ = params.GetExtension(FftParams::id);
  // The session message is required even when sample_rate_override supplies the rate.
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Fft requires "
                        "RecognizerSessionParams extension.");
  }
  const float rate =
      params_.sample_rate_override() > 0.0f
          ? params_.sample_rate_override()
          : params.GetExtension(RecognizerSessionParams::id).sample_rate();
  FftSize size;
  RETURN_IF_ERROR(ComputeFftSize(params_, rate, &size));
  fft_size_ = size.fft_size;
  scale_ = size.scale;
  output_dimension = size.output_dimension;
  buffer_.Grow(fft_size_);
  scratch_.Grow(fft_size_);
  return Res();
}

Res Fft::ComputeFrame(const Frame& input, Frame* output) {
  const std::vector<float>& samples = input.channels[0];
  const int32_t m = static_cast<int32_t>(samples.size());
  // A shorter frame is padded with zeros, but a longer one would be written past the N points that
  // the transform covers.
  if (m > fft_size_) {
    return Res(UNEXPECTED_INPUT, absl::StrCat("Frame too big: fft_size = ",
                                              fft_size_, " frame_size = ", m));
  }
  // Factors within 0.0001 of 1, such as the one for 8 kHz, skip the multiplications.
  const bool scaled =
      params_.auto_scale_output() && std::fabs(scale_ - 1.0f) > 0.0001f;
  // The values of the spectrum: positions into `values` per bin.
  const float* values;
  // A null order means that bin k lies at position k; otherwise order[k] gives its place.
  const int32_t* order = nullptr;
  if (!params_.compute_inverse() && fft_size_ >= 2 &&
      fft_size_ <= kMaxSplitRadixSize && buffer_.size() == fft_size_) {
    // Forward split-radix transform: the kernels run in place and each bin
    // is read at its kernel-order position, without the gather and copy of
    // Transform (the same values either way).
    float* data = buffer_.data();
    for (int32_t k = 0; k < m; ++k) {
      data[2 * k] = samples[k];
      data[2 * k + 1] = 0.0f;
    }
    // The previous transform ran in this same buffer, so its results must be cleared behind the
    // new samples. With 400 samples and N = 512, these are floats 800 to 1023, two per point.
    std::fill(data + 2 * m, data + 2 * fft_size_, 0.0f);
    SplitRadixForwardInPlace(data, fft_size_);
    values = data;
    order = OrderTable(fft_size_);
  } else {
    buffer_.Zero();
    scratch_.Zero();
    for (int32_t k = 0; k < m; ++k) buffer_.re(k) = samples[k];
    Transform(&buffer_, fft_size_, &scratch_, params_.compute_inverse());
    // This route scales the whole buffer once, so the accessors below must not scale again;
    // scale_on_read is therefore true only when an order table is in use.
    if (scaled) {
      float* data = buffer_.data();
      for (int32_t i = 0; i < 2 * fft_size_; ++i) data[i] *= scale_;
    }
    values = buffer_.data();
  }
  // Bin k's real and imaginary parts (scaled on the fast path, where the
  // buffer itself is not).
  const auto position = [order](int32_t k) {
    return 2 * static_cast<size_t>(order != nullptr ? order[k] : k);
  };
  const bool scale_on_read = scaled && order != nullptr;
  const auto re = [&](int32_t k) {
    const float v = values[position(k)];
    return scale_on_read ? v * scale_ : v;
  };
  const auto im = [&](int32_t k) {
    const float v = values[position(k) + 1];
    return scale_on_read ? v * scale_ : v;
  };
  // The parts are scaled before squaring, so a factor of 0.5 reduces the power to a quarter.
  const auto power = [&](int32_t k) {
    const float r = re(k), i = im(k);
    const float im2 = i * i;
    return std::fma(r, r, im2);
  };
  std::vector<float>* out = &output->channels[0];
  // The caller's output size bounds the loops of the conversions that do not call SetDimension.
  const int32_t size = static_cast<int32_t>(out->size());
  switch (params_.output_conversion()) {
    case FftParams::REAL:
      output->SetDimension(fft_size_);
      for (int32_t k = 0; k < fft_size_; ++k) (*out)[k] = re(k);
      break;
    case FftParams::IMAGINARY:
      output->SetDimension(fft_size_);
      for (int32_t k = 0; k < fft_size_; ++k) (*out)[k] = im(k);
      break;
    case FftParams::MAGNITUDE:
      for (int32_t k = 0; k < size; ++k) (*out)[k] = std::sqrt(power(k));
      break;
    case FftParams::MAGNITUDE_SQUARED:
      if (order != nullptr) {
        PowerSpectrum(values, order, size, scale_, scaled, out->data());
      } else {
        for (int32_t k = 0; k < size; ++k) (*out)[k] = power(k);
      }
      break;
    case FftParams::DB_MAGNITUDE:
      for (int32_t k = 0; k < size; ++k) {
        // -400 replaces the negative infinity that the logarithm of a zero power would give.
        const float p = power(k);
        (*out)[k] = p > 0.0f ? static_cast<float>(
                                   10.0 * std::log10(static_cast<double>(p)))
                             : -400.0f;
      }
      break;
    case FftParams::PHASE:
      // The angle is in radians from -pi to pi, and a bin of exactly zero with positive signs
      // gives 0.
      for (int32_t k = 0; k < size; ++k) {
        (*out)[k] = static_cast<float>(std::atan2(static_cast<double>(im(k)),
                                                  static_cast<double>(re(k))));
      }
      break;
    case FftParams::REAL_AND_IMAGINARY: {
      // h is the bin count: 514 values split into 257 real parts followed by 257 imaginary parts.
      const int32_t h = size / 2;
      for (int32_t k = 0; k < h; ++k) {
        (*out)[k] = re(k);
        (*out)[h + k] = im(k);
      }
      break;
    }
    case FftParams::REAL_AND_IMAGINARY_STRIP_ZEROS: {
      // Inverts the size formula of ComputeFftSize: 512 values give h = 257. All 257 real parts
      // come first, then the imaginary parts of bins 1 to 255, hence h - 2 and k + 1.
      const int32_t h = (size + 2) / 2;
      for (int32_t k = 0; k < h; ++k) (*out)[k] = re(k);
      for (int32_t k = 0; k < h - 2; ++k) (*out)[h + k] = im(k + 1);
      break;
    }
  }
  return Res();
}

REGISTER_CLASS(Fft);

}  // namespace vesko
