/*
 * Turns a frame of samples into N windowed values, with optional dither and pre-emphasis. Init
 * derives everything that depends on the params (size, weights, lag, dither table, work buffers)
 * and sets configured_ last; ComputeFrame refuses to run before that. ComputeFrame then checks the
 * length, picks the dither and takes one of three paths: no pre-emphasis, plain pre-emphasis or
 * the HTK form. Two members change from frame to frame: the dither_ buffer and, with a zeros
 * threshold set, the add_dither_ flag.
 */
#include "speech/vesko3/frontend/window.h"

#include <cmath>
#include <cstdint>
#include <random>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/sample_conversion.h"

namespace vesko {
namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// 0.5 - 0.5 cos(s (i + 0.5)) with s = 2 pi / n in single precision.
double HannCentred(int32_t i, int32_t n) {
  // The step is rounded to float before the cosine is taken in double; another order of rounding
  // changes the low bits. For n = 4 the weights are about 0.146, 0.854, 0.854 and 0.146, so the
  // ends do not reach 0.
  const float s = static_cast<float>(kTwoPi / n);
  return 0.5 - 0.5 * std::cos(static_cast<double>(s) * (i + 0.5));
}

// The single-precision step 2 pi / (n - 1) of the symmetric forms.
float SymmetricStep(int32_t n) { return static_cast<float>(kTwoPi / (n - 1)); }

void HannSymmetric(int32_t n, std::vector<float>* w) {
  w->assign(n, 1.0f);
  // A single sample keeps the weight 1, since the step would divide by n - 1 = 0. For n = 5 the
  // step is pi / 2 and the weights are 0, 0.5, 1, 0.5, 0.
  if (n == 1) return;
  const float t = SymmetricStep(n);
  for (int32_t i = 0; i < n; ++i) {
    // Cosine in single precision, whereas HammingSymmetric widens the angle first; the two are not
    // interchangeable bit for bit.
    const float c = std::cos(static_cast<float>(i) * t);
    (*w)[i] = static_cast<float>(0.5 - 0.5 * static_cast<double>(c));
  }
}

void HammingSymmetric(int32_t n, std::vector<float>* w) {
  w->assign(n, 1.0f);
  if (n == 1) return;
  const float t = SymmetricStep(n);
  for (int32_t i = 0; i < n; ++i) {
    const float angle = static_cast<float>(i) * t;
    (*w)[i] = static_cast<float>(0.54 - 0.46 * std::cos(static_cast<double>(angle)));
  }
}

// I0 of the argument whose square is x2, summed in single precision.
float BesselI0(float x2) {
  float sum = 1.0f;
  // Each term comes from the one before by x2 / (4 k k). For x2 = 4 the sum runs 1 + 1 + 0.25 +
  // 0.0278 + ..., about 2.28.
  float term = x2 / 4.0f;
  // A term under 2e-9 of the sum is too small to change a float, so stopping there loses nothing.
  // For x2 = 0 the loop ends at once with 1.
  for (int k = 2; static_cast<double>(term) >= 2e-9 * static_cast<double>(sum);
       ++k) {
    sum += term;
    term = term * x2 / static_cast<float>(4 * k * k);
  }
  return sum;
}

// The position r runs from -1 to 1, so the ends weigh 1 / I0(beta) and the centre 1: for n = 3 and
// beta = 2 about 0.439, 1, 0.439. BesselI0 takes squared arguments, hence beta * beta here and arg
// * arg below.
void Kaiser(int32_t n, float beta, std::vector<float>* w) {
  w->assign(n, 1.0f);
  if (n == 1) return;
  const float a = static_cast<float>(n - 1) * 0.5f;
  const float denominator = BesselI0(beta * beta);
  for (int32_t i = 0; i < n; ++i) {
    const float r = (static_cast<float>(i) - a) / a;
    // Rounding cannot take 1 - r^2 below 0 for |r| <= 1, but guard the root.
    const float q = std::max(std::fma(-r, r, 1.0f), 0.0f);
    const float root = static_cast<float>(std::sqrt(static_cast<double>(q)));
    const float arg = beta * root;
    (*w)[i] = BesselI0(arg * arg) / denominator;
  }
}

}  // namespace

// False means that the length does not suit the type or that the type has no case here; weights
// may then already be overwritten with ones. htk_form matters to HAMMING alone, beta to the two
// Kaiser types.
bool Window::ComputeWeights(WindowParams::WindowType type, int32_t n,
                            bool htk_form, float beta,
                            std::vector<float>* weights) {
  if (n < 1) return false;
  std::vector<float>& w = *weights;
  // RECTANGULAR returns this fill as it is, and BARTLETT leaves the middle of an odd window to it.
  w.assign(n, 1.0f);
  switch (type) {
    case WindowParams::HANNING:
      for (int32_t i = 0; i < n; ++i) w[i] = static_cast<float>(HannCentred(i, n));
      return true;
    case WindowParams::HANNING2:
      for (int32_t i = 0; i < n; ++i) {
        const double h = HannCentred(i, n);
        w[i] = static_cast<float>(h * h);
      }
      return true;
    case WindowParams::HANNING3:
      for (int32_t i = 0; i < n; ++i) {
        const double h = HannCentred(i, n);
        w[i] = static_cast<float>(h * h * h);
      }
      return true;
    case WindowParams::HAMMING:
      // The HTK form puts samples on both ends, where the weight is 0.08; the other samples at
      // half steps and stays slightly above that.
      if (htk_form) {
        HammingSymmetric(n, &w);
      } else {
        const float s = static_cast<float>(kTwoPi / n);
        for (int32_t i = 0; i < n; ++i) {
          w[i] = static_cast<float>(
              0.54 - 0.46 * std::cos(static_cast<double>(s) * (i + 0.5)));
        }
      }
      return true;
    case WindowParams::KAISER:
      Kaiser(n, beta, &w);
      return true;
    case WindowParams::RECTANGULAR:
      return true;
    case WindowParams::BLACKMAN:
      // The angle divides by n - 1, which is 0 for a single sample.
      if (n < 2) return false;
      for (int32_t i = 0; i < n; ++i) {
        const double angle = i * kTwoPi / (n - 1);
        // The coefficients are float values widened to double; plain double literals would give
        // slightly different weights.
        w[i] = static_cast<float>(static_cast<double>(0.42f) -
                                  0.5 * std::cos(angle) +
                                  static_cast<double>(0.08f) * std::cos(2 * angle));
      }
      return true;
    case WindowParams::BLACKMANNUTTALL:
      if (n < 2) return false;
      for (int32_t i = 0; i < n; ++i) {
        const double angle = i * kTwoPi / (n - 1);
        w[i] = static_cast<float>(
            static_cast<double>(0.3635819f) -
            static_cast<double>(0.4891775f) * std::cos(angle) +
            static_cast<double>(0.1365995f) * std::cos(2 * angle) -
            static_cast<double>(0.0106411f) * std::cos(3 * angle));
      }
      return true;
    case WindowParams::BARTLETT:
      // For n = 5 this sets 0 and 0.5 at both ends and the middle keeps its 1. For n = 1 the loop
      // is empty, so nothing divides by 0.
      for (int32_t i = 0; i < n / 2; ++i) {
        const float value = static_cast<float>(i / ((n - 1) * 0.5));
        w[i] = value;
        w[n - 1 - i] = value;
      }
      return true;
    case WindowParams::HANNING_DSP:
      HannSymmetric(n, &w);
      return true;
    case WindowParams::HAMMING_DSP:
      HammingSymmetric(n, &w);
      return true;
    case WindowParams::SQRT_HAMMING: {
      if (n < 2) return false;
      // One sample more is computed and the last dropped, which makes the window periodic: for n =
      // 4 the roots of 0.08, 0.54, 1, 0.54.
      std::vector<float> longer;
      HammingSymmetric(n + 1, &longer);
      for (int32_t i = 0; i < n; ++i) w[i] = std::sqrt(longer[i]);
      return true;
    }
    case WindowParams::KAISER_BESSEL_DERIVED: {
      // Half the length, rounded up; for odd n the last step of the loop below writes the middle
      // sample twice with the same value.
      const int32_t m = (n + 1) / 2;
      std::vector<float> kaiser;
      Kaiser(m + 1, beta, &kaiser);
      std::vector<float> cumulative(m + 1);
      float sum = 0.0f;
      for (int32_t j = 0; j <= m; ++j) {
        sum += kaiser[j];
        cumulative[j] = sum;
      }
      for (int32_t i = 0; i < m; ++i) {
        // The Kaiser weights are symmetric, so for even n the squares of w[i] and w[i + m] add up
        // to 1 within rounding. With n = 4 and beta = 2 the first half is about 0.483 and 0.875,
        // whose squares are 0.234 and 0.766.
        const float value = std::sqrt(cumulative[i] / cumulative[m]);
        w[i] = value;
        w[n - 1 - i] = value;
      }
      return true;
    }
#ifdef SPEECH_PHONE_RECOGNIZER
    case WindowParams::SQRT_HANN: {
      if (n < 2) return false;
      std::vector<float> longer;
      HannSymmetric(n + 1, &longer);
      for (int32_t i = 0; i < n; ++i) w[i] = std::sqrt(longer[i]);
      return true;
    }
    case WindowParams::MICRO_SQRT_HANNING:
      // The root is taken before the weight is rounded to single precision.
      for (int32_t i = 0; i < n; ++i) {
        w[i] = static_cast<float>(std::sqrt(HannCentred(i, n)));
      }
      return true;
#endif
  }
  return false;
}

// The fixed seed yields the same table on every call, so dither is reproducible. Pairs of normal
// values come from the polar method.
std::vector<float> Window::MakeDitherTable() {
  std::mt19937 engine(5489u);
  constexpr double kTwoTo32 = 4294967296.0;
  constexpr double kTwoToMinus64 = 1.0 / 18446744073709551616.0;
  const auto uniform = [&engine]() {
    // The first draw fills the low 32 bits and the second the high ones; separate statements fix
    // that order.
    const double a = static_cast<double>(engine());
    const double b = static_cast<double>(engine());
    return (a + b * kTwoTo32) * kTwoToMinus64;
  };
  std::vector<float> table(kDitherTableSize);
  for (int32_t i = 0; i < kDitherTableSize; i += 2) {
    double u, v, s;
    // Points outside the unit circle are drawn again, and so is the origin, where log(s) / s is
    // undefined.
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s > 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    table[i] = static_cast<float>(u * f);
    // With an odd table size the last pair has room for its first value only.
    if (i + 1 < kDitherTableSize) table[i + 1] = static_cast<float>(v * f);
  }
  return table;
}

// Clearing configured_ first means that a failed Init also stops a window that worked before.
Res Window::Init(const Params& params) {
  configured_ = false;
  if (!params.HasExtension(WindowParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Does not contain WindowParams "
                        "extension.");
  }
  params_ = params.GetExtension(WindowParams::id);
  if (!params.HasExtension(RecognizerSessionParams::id)) {
    return Res(INITIALIZATION_ERROR,
               name() + ": Invalid base params. Window requires "
                        "RecognizerSessionParams extension.");
  }
  sample_rate_ =
      params_.sample_rate_override() > 0.0f
          ? params_.sample_rate_override()
          : params.GetExtension(RecognizerSessionParams::id).sample_rate();
  // Written as a negation so that NaN is rejected too.
  if (!(sample_rate_ > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": sample rate ", sample_rate_,
                            " must be positive."));
  }
  size_ = SecondsToSamples(sample_rate_, params_.window_size_ms() * 0.001);
  if (size_ > kMaxFrameSamples) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": window of ", size_, " samples is longer than ",
                            kMaxFrameSamples, "."));
  }
  add_dither_ = params_.noise_scale() > 0.0f;
  // The table does not depend on the params, so a later Init reuses it.
  if (add_dither_ && dither_table_.empty()) dither_table_ = MakeDitherTable();
  const float threshold = params_.zeros_threshold_for_noise_adding();
  if (threshold < 0.0f || threshold > 1.0f) {
    return Res(INITIALIZATION_ERROR,
               name() + ": invalid zeros_threshold_for_noise_adding value. "
                        "Must be within 0.0 and 1.0.");
  }
  // A number outside the enumeration (the phone library's types) parses
  // into the unknown fields and would read as HAMMING.
  if (!WindowParams::WindowType_IsValid(params_.window_type()) ||
      EnumValueArrivedUnknown(params_, WindowParams::kWindowTypeFieldNumber)) {
    return Res(INITIALIZATION_ERROR, name() + ": Unknown window type.");
  }
  // A size of 0 or less also ends here, through the n < 1 check.
  if (!ComputeWeights(params_.window_type(), size_,
                      params_.htk_preemphasis_compatibility(),
                      params_.beta_kaiser(), &weights_)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": window of ", size_,
                            " samples is too short for its type."));
  }
  if (params_.normalize_window()) {
    float sum = 0.0f;
    for (float w : weights_) sum += w;
    // Brings the sum of the weights to sqrt(2 N): 400 ones are scaled by sqrt(800) / 400, about
    // 0.0707, and then add up to about 28.3.
    const float factor = std::sqrt(static_cast<float>(2 * size_)) / sum;
    for (float& w : weights_) w *= factor;
  }
  // Rates below 4 kHz would give a lag of 0; the pre-emphasis then still
  // looks one sample back.
  lag_ = params_.preemphasis_compatibility()
             ? std::max(1, static_cast<int32_t>(
                               std::floor(sample_rate_ / 8000.0 + 0.5)))
             : 1;
  // zeros_ stands in when dither is off, so the pre-emphasis kernel gets N values to read either
  // way.
  dither_.assign(size_, 0.0f);
  zeros_.assign(size_, 0.0f);
  output_dimension = size_;
  configured_ = true;
  return Res();
}

Res Window::ComputeFrame(const Frame& input, Frame* output) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const std::vector<float>& x = input.channels[0];
  const int32_t m = static_cast<int32_t>(x.size());
  const float p = params_.preemphasis();
  const bool htk = params_.htk_preemphasis_compatibility();
  // In the compatible mode a rate of 16000 Hz gives a lag of 2, otherwise it is 1.
  const int32_t lag = p == 0.0f ? 0 : lag_;
  // Outside the HTK form the lagged sample must come with the frame: 400 samples at lag 1 need 401
  // values. The HTK form makes do with 400 because its first output is computed separately.
  const int32_t needed = (p != 0.0f && !htk) ? size_ + lag : size_;
  if (m < needed) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": frame of ", m, " values, ", needed,
                            " needed."));
  }
  const float sigma = params_.noise_scale();
  const float threshold = params_.zeros_threshold_for_noise_adding();
  // Decided afresh for each frame: with a threshold of 0.5, a frame of 400 values gets dither from
  // 200 near-zero values on. A threshold of 0 keeps the choice made in Init.
  if (sigma > 0.0f && threshold > 0.0f) {
    int32_t zeros = 0;
    for (float v : x) {
      if (std::fabs(v) < 0.0001f) ++zeros;
    }
    add_dither_ = m == 0 || static_cast<float>(zeros) / static_cast<float>(m) >=
                                threshold;
  }
  const float* dither = zeros_.data();
  if (add_dither_) {
    float total = 0.0f;
    for (float v : x) total += std::fabs(v);
    const uint32_t table_size = kDitherTableSize;
    // floor(S) mod 16127 without converting a huge sum to an integer.
    const uint32_t sum_part = static_cast<uint32_t>(
        std::fmod(std::floor(static_cast<double>(total)), table_size));
    // The start depends on the frame index and its samples alone, so equal frames get equal
    // dither. Index 3 and a sum of 1000.7 give 3903 + 1000 = 4903. A large index wraps, which is
    // defined for unsigned values.
    const uint32_t base =
        (static_cast<uint32_t>(input.index) * 1301u + sum_part) % table_size;
    if (static_cast<uint64_t>(size_) * 613u + table_size <= UINT32_MAX) {
      // k = (base + 613 i) mod 16127, stepped without a division (613 i
      // does not wrap for this N).
      uint32_t k = base;
      for (int32_t i = 0; i < size_; ++i) {
        dither_[i] = sigma * dither_table_[k];
        k += 613u;
        // One subtraction is enough, as the step is smaller than the table: 16000 + 613 - 16127 =
        // 486.
        if (k >= table_size) k -= table_size;
      }
    } else {
      for (int32_t i = 0; i < size_; ++i) {
        // For such long windows 613 i can wrap at 2^32, and stepping would then pick other entries
        // than this formula.
        const uint32_t k = (base + 613u * static_cast<uint32_t>(i)) % table_size;
        dither_[i] = sigma * dither_table_[k];
      }
    }
    dither = dither_.data();
  }
  float* y = output->channels[0].data();
  const float* w = weights_.data();
  if (p == 0.0f) {
    if (add_dither_) {
      for (int32_t i = 0; i < size_; ++i) y[i] = w[i] * (dither[i] + x[i]);
    } else {
      for (int32_t i = 0; i < size_; ++i) y[i] = w[i] * x[i];
    }
  } else if (!htk) {
    FftKernels::PreemphasizeAndWindow(x.data(), w, dither, p, lag, size_,
                                      /*htk=*/false, y);
  } else {
    FftKernels::PreemphasizeAndWindow(x.data(), w, dither, p, lag, size_,
                                      /*htk=*/true, y);
    // The first sample has no predecessor, so it stands in for its own: x[0] - p x[0]. With p =
    // 0.97, a sample of 100 leaves about 3 before the weight. This follows the kernel call so that
    // y[0] keeps this value.
    const double keep = 1.0 - static_cast<double>(p);
    // Dither is added unscaled by keep. Without it the product of weight and sample is rounded to
    // float first, so the two branches can differ in the last bits even for a dither of 0.
    if (add_dither_) {
      y[0] = static_cast<float>(
          static_cast<double>(w[0]) *
          std::fma(static_cast<double>(x[0]), keep, static_cast<double>(dither[0])));
    } else {
      y[0] = static_cast<float>(static_cast<double>(w[0] * x[0]) * keep);
    }
  }
  return Res();
}

REGISTER_CLASS(Window);

}  // namespace vesko
