/*
 * Turns a frame of channel values into cepstral coefficients with a precomputed matrix product.
 * Init validates the parameters, builds the cosine matrix, copies it into a column layout for the
 * kernel and fills the optional lifter. ComputeFrame then just reads those tables, so Init must
 * have succeeded before it, otherwise it returns an error.
 */
#include "speech/vesko3/frontend/cepstrum.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Bounds the matrix of a misconfigured stream (64 MB of floats).
constexpr int64_t kMaxMatrixSize = int64_t{1} << 24;

}  // namespace

Res Cepstrum::Init(const Params& params) {
  // Cleared first so that a failing Init, even after an earlier success, leaves ComputeFrame
  // refusing frames.
  configured_ = false;
  params_ = params.GetExtension(CepstrumParams::id);
  const int32_t first = params_.use_c0() ? 0 : 1;
  const int32_t c = params_.channel_count();
  // Widened to 64 bits before the subtraction, so that neither it nor the product with c below can
  // overflow. Without c0, a coeff_count of 13 leaves 12 rows.
  const int64_t k_count = int64_t{params_.coeff_count()} - first;
  if (c < 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": channel_count ", c, " must be > 0."));
  }
  if (k_count < 1 || k_count * c > kMaxMatrixSize) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": coeff_count ", params_.coeff_count(),
                            " gives ", k_count, " coefficients of ", c,
                            " inputs."));
  }
  const int32_t k_size = static_cast<int32_t>(k_count);

  // One scale serves all rows, row c0 included. For 20 inputs it is sqrt(0.1), about 0.316.
  const float s = static_cast<float>(std::sqrt(2.0 / c));
  const float d = static_cast<float>(kPi / c);
  matrix_.assign(static_cast<size_t>(k_size) * c, 0.0f);
  for (int32_t k = 0; k < k_size; ++k) {
    const float angle = static_cast<float>(k + first) * d;
    for (int32_t j = 0; j < c; ++j) {
      matrix_[static_cast<size_t>(k) * c + j] = static_cast<float>(
          static_cast<double>(s) *
          std::cos(static_cast<double>(angle) * (j + 0.5)));
    }
  }

  // Rounds up to a multiple of 8: 13 coefficients give (13 + 7) / 8 * 8 = 16.
  stride_ = (k_size + 7) / 8 * 8;
  columns_.assign(static_cast<size_t>(stride_) * c, 0.0f);
  for (int32_t k = 0; k < k_size; ++k) {
    for (int32_t j = 0; j < c; ++j) {
      columns_[static_cast<size_t>(j) * stride_ + k] =
          matrix_[static_cast<size_t>(k) * c + j];
    }
  }

  lifter_.clear();
  const int32_t q = params_.lifter_param();
  if (q > 0) {
    const float half = static_cast<float>(q * 0.5);
    const float step = static_cast<float>(kPi / q);
    lifter_.resize(k_size);
    // For n = k + first the factor is 1 + q/2 * sin(pi * n / q). With q = 22, n = 0 gives 1 and n
    // = 11 gives the peak of 12.
    for (int32_t k = 0; k < k_size; ++k) {
      const float angle = static_cast<float>(k + first) * step;
      lifter_[k] = static_cast<float>(
          std::fma(static_cast<double>(half),
                   std::sin(static_cast<double>(angle)), 1.0));
    }
  }
  inputs_ = c;
  outputs_ = k_size;
  output_dimension = k_size;
  configured_ = true;
  return Res();
}

Res Cepstrum::ComputeFrame(const Frame& input, Frame* output) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  // A frame without channels counts as size 0 and fails the check below, because inputs_ is at
  // least 1 once configured. Longer frames pass, and the kernel is told to use inputs_ values. The
  // caller must have sized the output, since nothing here resizes it.
  const size_t size = input.channels.empty() ? 0 : input.channels[0].size();
  if (size < static_cast<size_t>(inputs_)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), ": input frame of ", size, " values, ",
                            inputs_, " needed."));
  }
  // y[k] = sum_j M[k][j] x[j], fused multiply-adds in increasing j.
  FftKernels::MultiplyColumns(columns_.data(), stride_, outputs_, inputs_,
                              input.channels[0].data(),
                              lifter_.empty() ? nullptr : lifter_.data(),
                              output->channels[0].data());
  return Res();
}

REGISTER_CLASS(Cepstrum);

}  // namespace vesko
