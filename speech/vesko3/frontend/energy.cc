/*
 * Turns the leading samples of a frame into a single scaled number: the energy, its natural log,
 * its mean per sample or the root of that mean. Init checks the parameters and converts the frame
 * length to a sample count. ComputeFrame relies on that count for each frame and refuses to run
 * until an Init has succeeded.
 */
#include "speech/vesko3/frontend/energy.h"

#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/sample_conversion.h"

namespace vesko {

Res Energy::Init(const Params& params) {
  // Cleared first, so that a failed second Init also stops ComputeFrame instead of leaving it on
  // the old sample count.
  configured_ = false;
  if (!params.HasExtension(EnergyParams::id)) {
    LOG(ERROR) << name()
               << ": Invalid base params. Does not contain "
                  "EnergyParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
  params_ = params.GetExtension(EnergyParams::id);
  // A number outside the enumeration arrives among the unknown fields and
  // would read as LOG_ENERGY.
  if (EnumValueArrivedUnknown(params_, EnergyParams::kEnergyTypeFieldNumber)) {
    return Res(INITIALIZATION_ERROR, name() + ": Unknown energy type.");
  }
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    LOG(ERROR) << name()
               << ": Invalid base params. Energy requires "
                  "RecognizerSessionParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  // The stream's own rate counts only when it is positive.
  const float rate =
      params_.sample_rate_override() > 0.0f
          ? params_.sample_rate_override()
          : params.GetExtension(RecognizerSessionParams::id).sample_rate();
#else
  const float rate =
      params.GetExtension(RecognizerSessionParams::id).sample_rate();
#endif
  // Written as a negation so that a NaN rate is refused too.
  if (!(rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": sample rate ", rate,
                            " must be positive."));
  }
  // The product is in seconds: 25 ms at 16000 Hz is 0.025 s, or 400 samples.
  const int32_t n =
      SecondsToSamples(rate, params_.frame_size_ms() * 0.001);
  // POWER and RMS divide by n, and a negative count measures nothing.
  const bool divides = params_.energy_type() == EnergyParams::POWER ||
                       params_.energy_type() == EnergyParams::RMS;
  // A count of 0 is still accepted for LOG_ENERGY, ENERGY and NONE, which do not divide by it.
  if (n < 0 || (n == 0 && divides)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": frame_size_ms ",
                            params_.frame_size_ms(), " gives ", n,
                            " samples at ", rate, " Hz."));
  }
  num_samples_ = n;
  output_dimension = 1;
  configured_ = true;
  return Res();
}

Res Energy::ComputeFrame(const Frame& input, Frame* output) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const int32_t size =
      input.channels.empty() ? 0 : static_cast<int32_t>(input.channels[0].size());
  // Longer frames pass, and their samples beyond num_samples_ are ignored. With a count of 0 even
  // a frame without channels passes.
  if (num_samples_ > size) {
    LOG(ERROR) << "Input frame too small: " << size << " vs. " << num_samples_;
    return Res(STREAM_INVALID_FRAME_DIMENSION);
  }
  // With a count of 0 the frame may have no channel at all, so channels[0] must not be touched.
  const float* x = num_samples_ > 0 ? input.channels[0].data() : nullptr;
  const float e = FftKernels::AddSquares(1.0f, x, num_samples_);
  float measure = e;
  switch (params_.energy_type()) {
    case EnergyParams::LOG_ENERGY:
      measure = static_cast<float>(std::log(static_cast<double>(e)));
      break;
    case EnergyParams::POWER:
      measure = e / static_cast<float>(num_samples_);
      break;
    case EnergyParams::RMS:
      measure = std::sqrt(e / static_cast<float>(num_samples_));
      break;
    // Both leave the value of AddSquares as it is.
    case EnergyParams::ENERGY:
    case EnergyParams::NONE:
      break;
  }
  // The scale comes last, so for LOG_ENERGY it multiplies the logarithm, not the energy under it.
  // The output must already have room for one value, as nothing here sizes it.
  output->channels[0][0] = params_.energy_scale() * measure;
  return Res();
}

REGISTER_CLASS(Energy);

}  // namespace vesko
