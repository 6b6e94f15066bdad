/*
 * Turns one frame of filter-bank values into PLP cepstra. Init checks the parameters and
 * precomputes all that does not depend on the signal: loudness weights, cosine table and lifter.
 * ComputeFrame then weights and compresses the channels, multiplies them by the table to get an
 * autocorrelation, and hands that to DurbinAndCepstrum. UseFilterBankCentres may replace the
 * weights, but it has to follow Init, which sets the channel count it checks and overwrites the
 * weights. The work buffers are members reused from frame to frame, so one object handles one
 * frame at a time.
 */
#include "speech/vesko3/frontend/plp_cepstrum.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/kernel_dispatch.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/filter_bank.h"

namespace vesko {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The recursion's predictor copy is bounded by this order.
constexpr int32_t kMaxOrder = 60;

// SPEECH_FMA_CLONES: on x86-64 the recursion is also compiled for processors with FMA,
// picked at load time, where each std::fma is one instruction instead of a
// library call; the operations and their rounding are the same.

// Levinson-Durbin of order p over r[0 … p] into the predictor a (a[0] = 1)
// and the reflection coefficients k, with copy as work space; returns the
// prediction error. Then the predictor is padded with zeros up to
// a[num_coeffs] and its cepstrum written to c[0 … num_coeffs - 1].
SPEECH_FMA_CLONES
float DurbinAndCepstrum(const float* r, int32_t p, int32_t num_coeffs,
                        float* a, float* k, float* copy, float* c) {
  // Example with r = {1, 0.5}, p = 1 and num_coeffs = 3: k[0] = a[1] = -0.5 and e = 0.75. After
  // padding, c[1] = 0.5 and c[2] = -(0 + (-0.5 * 0.5) / 2) = 0.125. r[0] must not be zero, since
  // it is the first divisor.
  a[0] = 1.0f;
  float e = r[0];
  k[0] = -r[1] / e;
  a[1] = k[0];
  e = static_cast<float>(static_cast<double>(e) *
                         (1.0 - static_cast<double>(k[0] * k[0])));
  for (int32_t i = 1; i < p; ++i) {
    float sum = 0.0f;
    for (int32_t j = 0; j < i; ++j) sum = std::fma(-a[j + 1], r[i - j], sum);
    k[i] = (sum - r[i + 1]) / e;
    a[i + 1] = k[i];
    // The update below reads the old coefficients in reverse order while overwriting them in
    // forward order, so it needs this snapshot. At most p values are copied, which is why the
    // order may not exceed the size of copy.
    for (int32_t j = 0; j <= i; ++j) copy[j] = a[j + 1];
    for (int32_t j = 0; j < i; ++j) {
      a[j + 1] = std::fma(k[i], copy[i - 1 - j], a[j + 1]);
    }
    // The square is rounded to float before it is widened, and changing that changes the output
    // bits. A reflection coefficient of magnitude above 1 flips the sign of e.
    e = static_cast<float>(static_cast<double>(e) *
                           (1.0 - static_cast<double>(k[i] * k[i])));
  }
  // The cepstrum loop reads a[n] beyond the model order when num_coeffs is larger than p + 1, so
  // those entries must be zero.
  for (int32_t j = p + 1; j <= num_coeffs; ++j) a[j] = 0.0f;
  for (int32_t j = 0; j < num_coeffs; ++j) c[j] = 0.0f;
  // Each c[n] depends only on c[1] to c[n - 1], so asking for more coefficients leaves the earlier
  // ones unchanged. c[0] stays 0 here; the caller derives that output from the returned error.
  for (int32_t n = 1; n < num_coeffs; ++n) {
    float sum = 0.0f;
    for (int32_t i = 1; i < n; ++i) {
      sum = std::fma(static_cast<float>(n - i) * a[i], c[n - i], sum);
    }
    c[n] = -static_cast<float>(static_cast<double>(a[n]) +
                               static_cast<double>(sum) / n);
  }
  return e;
}

}  // namespace

Res PlpCepstrum::Init(const Params& params) {
  // Cleared first, so that after a failed Init ComputeFrame refuses frames instead of using
  // half-updated tables.
  configured_ = false;
  params_ = params.GetExtension(PlpCepstrumParams::id);
  const int32_t m = params_.channel_count();
  const int32_t p = params_.lp_order();
  if (p < 1 || m < 1 || params_.coeff_count() < 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": lp_order ", p, ", channel_count ", m,
                            " and coeff_count ", params_.coeff_count(),
                            " must be at least 1."));
  }
  const float lower = params_.fbank_lower_band_limit();
  const float upper = params_.fbank_upper_band_limit();
  // Written as negated comparisons so that a NaN limit is refused too.
  if (!(lower >= 0.0f) || !(upper > lower)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": fbank_lower_band_limit ", lower,
                            " must be >= 0 and below fbank_upper_band_limit ",
                            upper));
  }
  // The channel layout of the filter bank over the same limits.
  const float lo = HzToMel(lower);
  const float hi = HzToMel(upper);
  const float step = (hi - lo) / static_cast<float>(m + 1);
  // One centre more than there are channels: the last one, at i = m, lies at the upper limit.
  // ComputeWeights reads just the first m.
  std::vector<float> centres(m + 1);
  for (int32_t i = 0; i <= m; ++i) {
    centres[i] = std::fma(step, static_cast<float>(i + 1), lo);
  }
  if (static_cast<int32_t>(centres.size()) != m + 1 || p > kMaxOrder) {
    LOG(ERROR) << name() << ": Center frequencies does not match channel "
               << "count";
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": Center frequencies does not match "
                                    "channel count (lp_order ",
                            p, ", at most ", kMaxOrder, ")"));
  }

  channels_ = m;
  order_ = p;
  num_coeffs_ = params_.coeff_count();
  // Without c0 the outputs start at c[1], so 13 coefficients give 12 outputs.
  first_ = params_.use_c0() ? 0 : 1;
  num_outputs_ = num_coeffs_ - first_;
  centres_ = std::move(centres);

  const int32_t p1 = p + 1;
  const int32_t m2 = m + 2;
  r_.assign(p1, 0.0f);
  k_.assign(p, 0.0f);
  // Sized for both uses: the predictor needs p + 1 entries and the zero padding reaches index
  // num_coeffs_. With p = 12 and 20 coefficients that is 21.
  a_.assign(std::max(p1, num_coeffs_ + 1), 0.0f);
  copy_.assign(kMaxOrder, 0.0f);
  spectrum_.assign(m2, 0.0f);
  cepstrum_.assign(num_coeffs_, 0.0f);

  // Interior columns weigh 2t because each stands for itself and its mirror image in the symmetric
  // spectrum, while the two edge columns weigh t. For m = 20, t = 1/42 and row 0 sums to 1.
  const float t = static_cast<float>(1.0 / (2.0 * (m + 1)));
  const float r = static_cast<float>(kPi / (m + 1));
  table_.assign(p1, std::vector<float>(m2));
  for (int32_t i = 0; i < p1; ++i) {
    const float ri = r * static_cast<float>(i);
    std::vector<float>& row = table_[i];
    row[0] = t;
    for (int32_t j = 1; j <= m; ++j) {
      row[j] = static_cast<float>(
          std::cos(static_cast<double>(ri * static_cast<float>(j))) *
          static_cast<double>(2.0f * t));
    }
    row[m + 1] = static_cast<float>(
        static_cast<double>(t) *
        std::cos(static_cast<double>(ri * static_cast<float>(m + 1))));
  }
  // The same table by columns, as the matrix kernel reads it.
  stride_ = (p1 + 7) / 8 * 8;
  // stride_ is p1 rounded up to a multiple of 8, so 13 rows take 16 floats per column and the 3
  // spare ones stay zero.
  columns_.assign(static_cast<size_t>(stride_) * m2, 0.0f);
  for (int32_t i = 0; i < p1; ++i) {
    for (int32_t j = 0; j < m2; ++j) columns_[j * stride_ + i] = table_[i][j];
  }
  ComputeWeights();

  lifter_.clear();
  // A value below 1 leaves lifter_ empty, which ComputeFrame takes as no liftering. Otherwise
  // adding first_ to the index gives each cepstrum the same factor with or without c0: for l = 22,
  // c[11] is scaled by 1 + 11 = 12.
  const int32_t l = params_.lifter_param();
  if (l >= 1) {
    const float half = static_cast<float>(l * 0.5);
    const float angle_step = static_cast<float>(kPi / l);
    lifter_.resize(num_outputs_);
    for (int32_t j = 0; j < num_outputs_; ++j) {
      const float angle = static_cast<float>(j + first_) * angle_step;
      lifter_[j] = static_cast<float>(std::fma(
          static_cast<double>(half), std::sin(static_cast<double>(angle)), 1.0));
    }
  }
  output_dimension = num_outputs_;
  configured_ = true;
  return Res();
}

// Needs at least channels_ entries in centres_, which both callers ensure. A centre at 1000 Hz
// gives u = 1 / 1.16 and a ratio of 2.44 / 10.61, so a weight of about 0.171.
void PlpCepstrum::ComputeWeights() {
  weights_.resize(channels_);
  for (int32_t i = 0; i < channels_; ++i) {
    const float f = MelToHz(centres_[i]);
    const float q = f * f;
    const float u = static_cast<float>(static_cast<double>(q) /
                                       (static_cast<double>(q) + 160000.0));
    const double ratio = (static_cast<double>(q) + 1440000.0) /
                         (static_cast<double>(q) + 9610000.0);
    weights_[i] = static_cast<float>(static_cast<double>(u * u) * ratio);
  }
}

Res PlpCepstrum::UseFilterBankCentres(const FilterBank& bank) {
  const std::vector<float>& centres = bank.centers();
  if (static_cast<int32_t>(centres.size()) < channels_) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": the filter bank has ", centres.size(),
                            " centre frequencies, fewer than channel_count ",
                            channels_));
  }
  // Reached only after the size check, so a refused bank leaves the old centres and weights in
  // place. Surplus centres are kept but not used.
  centres_ = centres;
  ComputeWeights();
  return Res();
}

Res PlpCepstrum::ComputeFrame(const Frame& input, Frame* output) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const int32_t m = channels_;
  const size_t size = input.channels.empty() ? 0 : input.channels[0].size();
  if (size < static_cast<size_t>(m)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), ": input frame of ", size,
                            " values, expected at least ", m));
  }
  const float* x = input.channels[0].data();
  const double compression = params_.compression_factor();

  // Auditory spectrum, its edge values repeated.
  float* s = spectrum_.data();
  // Raising inputs to at least 1 keeps the base of the power positive; a negative base with a
  // fractional exponent would give NaN.
  for (int32_t i = 0; i < m; ++i) {
    const double v = static_cast<double>(std::max(x[i], 1.0f)) *
                     static_cast<double>(weights_[i]);
    s[i + 1] = static_cast<float>(std::pow(v, compression));
  }
  s[0] = s[1];
  s[m + 1] = s[m];

  // Autocorrelation: R[i] = t[i][0] S[0], then one fused multiply-add per
  // further j in increasing j.
  const int32_t p = order_;
  float* r = r_.data();
  FftKernels::MultiplyColumns(columns_.data(), stride_, p + 1, m + 2, s,
                              nullptr, r);

  const float* c = cepstrum_.data();
  const float e = DurbinAndCepstrum(r, p, num_coeffs_, a_.data(), k_.data(),
                                    copy_.data(), cepstrum_.data());
  // A negative error is logged but does not fail the frame; with c0 enabled, its logarithm makes
  // out[0] NaN.
  if (e < 0.0f) LOG(ERROR) << name() << ": Failure in Durbin recursion\n";

  // Written without resizing, so output must arrive with room for num_outputs_ values.
  float* out = output->channels[0].data();
  if (params_.use_c0()) {
    out[0] = static_cast<float>(std::log(static_cast<double>(e)));
    for (int32_t j = 1; j < num_coeffs_; ++j) out[j] = c[j];
  } else {
    for (int32_t j = 1; j < num_coeffs_; ++j) out[j - 1] = c[j];
  }
  if (!lifter_.empty()) {
    for (int32_t j = 0; j < num_outputs_; ++j) out[j] *= lifter_[j];
  }
  return Res();
}

REGISTER_CLASS(PlpCepstrum);

}  // namespace vesko
