/*
 * Computes forward and inverse complex FFTs on interleaved real and imaginary floats, plus the
 * small vector kernels around them. Transform is the general entry: sizes up to kMaxSplitRadixSize
 * use the split-radix kernels, whose own value order is undone with the order tables, and larger
 * powers of two use a plain radix-two loop. Kernel calls go through one dispatch object holding
 * the baseline and, where built, the wide function table. The order and twiddle tables are shared
 * by both variants and built together on first use.
 */
#include "speech/portable/fft/fft_kernels.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/portable/core/kernel_dispatch.h"

// The kernels are compiled twice: for the baseline instruction set and, on
// x86-64, for x86-64-v3 (AVX2 and FMA), where each std::fma is one
// instruction instead of a library call and loops may use vector registers.
// Both compile the same source with contraction off, so every operation and
// its rounding are the same and the results are bit-identical; the wide
// variant is picked at startup when the processor has AVX2 and FMA.
#ifdef SPEECH_HAVE_WIDE_KERNELS
#define SPEECH_FFT_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace vesko {
namespace {

// Log2 of a supported size indexes the tables, so kMaxSplitRadixSize must not exceed 2^13.
constexpr int kMaxLog2 = 13;  // 8192
// Sizes from this one on keep only the first eighth of their twiddles.
constexpr int32_t kEighthTableSize = 1024;

bool IsSplitRadixSize(int32_t size) {
  return size >= 2 && size <= FftKernels::kMaxSplitRadixSize &&
         (size & (size - 1)) == 0;
}

int Log2(int32_t size) {
  int log = 0;
  while ((int32_t{1} << log) < size) ++log;
  return log;
}

// P_N(k) of the kernels' output order.
int32_t OutputPosition(int32_t size, int32_t k) {
  // Even k fill the first half, k = 4m + 1 the third quarter and k = 4m - 1 the last; the
  // remainder wraps k = size - 1 to the start of its quarter. For size 8, k = 0 to 7 land at 0, 4,
  // 2, 7, 1, 5, 3, 6.
  if (size <= 2) return k;
  if (k % 2 == 0) return OutputPosition(size / 2, k / 2);
  const int32_t quarter = size / 4;
  if (k % 4 == 1) return size / 2 + OutputPosition(quarter, (k - 1) / 4);
  return 3 * quarter + OutputPosition(quarter, ((k + 1) / 4) % quarter);
}

struct Tables {
  // Indexed by log2 of the size.
  std::vector<int32_t> order[kMaxLog2 + 1];
  std::vector<float> twiddles[kMaxLog2 + 1];

  Tables() {
    for (int log = 1; log <= kMaxLog2; ++log) {
      const int32_t size = int32_t{1} << log;
      std::vector<int32_t>& perm = order[log];
      perm.resize(size);
      for (int32_t i = 0; i < size; ++i) {
        // Looks up the negated index, so perm[i] is the slot of k = -i modulo size: for size 8 the
        // row is 0, 6, 3, 5, 1, 7, 2, 4. The remainder keeps i = 0 at 0.
        perm[i] = OutputPosition(size, (size - i) % size);
      }
      if (size < 8) continue;
      // The angle 0 is left out, hence the minus one, and pair j sits at 2 * (j - 1). Size 512
      // stores 127 pairs and 1024, with only an eighth, also 127.
      const int32_t count =
          size >= kEighthTableSize ? size / 8 - 1 : size / 4 - 1;
      std::vector<float>& table = twiddles[log];
      table.resize(2 * static_cast<size_t>(count));
      for (int32_t j = 1; j <= count; ++j) {
        const double angle = 2.0 * M_PI * j / size;
        table[2 * (j - 1)] = static_cast<float>(std::cos(angle));
        table[2 * (j - 1) + 1] = static_cast<float>(std::sin(angle));
      }
    }
  }
};

const Tables& GetTables() {
  // Initialized once even with concurrent first calls, and never deleted, so pointers into the
  // tables stay valid until the process ends.
  static const Tables* const tables = new Tables();
  return *tables;
}

constexpr float kSqrtHalf = static_cast<float>(M_SQRT1_2);

// The twiddle table of a split-radix size from 8 on.
inline const float* TwiddlesOfSize(int32_t size) {
  return GetTables().twiddles[__builtin_ctz(static_cast<uint32_t>(size))].data();
}

namespace baseline {
#include "speech/portable/fft/fft_kernels_impl.inc"
}  // namespace baseline

#ifdef SPEECH_FFT_WIDE_KERNELS
// A second copy of the same source, in its own namespace so that the names do not clash;
// SPEECH_FFT_AVX2 is defined around this copy only.
SPEECH_WIDE_REGION_BEGIN
#define SPEECH_FFT_AVX2 1
namespace wide {
#include "speech/portable/fft/fft_kernels_impl.inc"
}  // namespace wide
#undef SPEECH_FFT_AVX2
SPEECH_WIDE_REGION_END
#endif

struct Implementation {
  // SPEECH_FFT_IMPLEMENTATION fills these fields by position, so both orders must match; swapping
  // two of the same type, such as forward and inverse, would still compile.
  void (*butterfly4)(float*);
  void (*butterfly8)(float*);
  void (*butterfly16)(float*);
  void (*radix4_pass)(float*, const float*, int32_t);
  void (*forward)(float*, int32_t);
  void (*inverse)(float*, int32_t);
  void (*power)(const float*, const int32_t*, int32_t, float, bool, float*);
  void (*preemphasize)(const float*, const float*, const float*, float,
                       int32_t, int32_t, bool, float*);
  void (*multiply_columns)(const float*, int32_t, int32_t, int32_t,
                           const float*, const float*, float*);
  float (*add_squares)(float, const float*, int32_t);
};

#define SPEECH_FFT_IMPLEMENTATION(ns)                                    \
  Implementation {                                                       \
    ns::Butterfly4, ns::Butterfly8, ns::Butterfly16, ns::Radix4Pass,     \
        ns::ForwardKernel, ns::InverseKernel, ns::PowerSpectrum,         \
        ns::PreemphasizeWindow, ns::MultiplyColumns, ns::AddSquares      \
  }

constexpr Implementation kBaseline = SPEECH_FFT_IMPLEMENTATION(baseline);
#ifdef SPEECH_FFT_WIDE_KERNELS
constexpr Implementation kWide = SPEECH_FFT_IMPLEMENTATION(wide);
#endif

#ifdef SPEECH_FFT_WIDE_KERNELS
speech::KernelDispatch<Implementation> g_dispatch(&kBaseline, &kWide);
#else
speech::KernelDispatch<Implementation> g_dispatch(&kBaseline, nullptr);
#endif

const Implementation& Kernels() { return g_dispatch.Get(); }

}  // namespace

bool FftKernels::UseWideKernelsForTesting(bool wide) {
  return g_dispatch.UseWideForTesting(wide);
}

void FftKernels::Butterfly4(float* data) { Kernels().butterfly4(data); }
void FftKernels::Butterfly8(float* data) { Kernels().butterfly8(data); }
void FftKernels::Butterfly16(float* data) { Kernels().butterfly16(data); }
void FftKernels::Radix4Pass(float* data, const float* twiddles, int32_t n) {
  Kernels().radix4_pass(data, twiddles, n);
}

bool FftKernels::SplitRadixForwardInPlace(float* data, int32_t size) {
  if (!IsSplitRadixSize(size)) return false;
  Kernels().forward(data, size);
  return true;
}

void FftKernels::PowerSpectrum(const float* data, const int32_t* order,
                               int32_t count, float scale, bool scaled,
                               float* out) {
  Kernels().power(data, order, count, scale, scaled, out);
}

void FftKernels::PreemphasizeAndWindow(const float* x, const float* w,
                                       const float* d, float p, int32_t lag,
                                       int32_t size, bool htk, float* y) {
  Kernels().preemphasize(x, w, d, p, lag, size, htk, y);
}

void FftKernels::MultiplyColumns(const float* columns, int32_t stride,
                                 int32_t rows, int32_t cols, const float* x,
                                 const float* lifter, float* y) {
  Kernels().multiply_columns(columns, stride, rows, cols, x, lifter, y);
}

float FftKernels::AddSquares(float e, const float* x, int32_t n) {
  return Kernels().add_squares(e, x, n);
}

bool FftKernels::SplitRadixForward(float* data, int32_t size, float* out) {
  if (!IsSplitRadixSize(size)) return false;
  Kernels().forward(data, size);
  // The kernel has overwritten data, which is now gathered into out; the two must not overlap. For
  // size 8, out value 1 comes from slot 6.
  const int32_t* perm = OrderTable(size);
  for (int32_t i = 0; i < size; ++i) {
    out[2 * i] = data[2 * perm[i]];
    out[2 * i + 1] = data[2 * perm[i] + 1];
  }
  return true;
}

bool FftKernels::SplitRadixInverse(const float* in, int32_t size,
                                   float* data) {
  if (!IsSplitRadixSize(size)) return false;
  const float scale = 1.0f / static_cast<float>(size);
  const int32_t* perm = OrderTable(size);
  for (int32_t i = 0; i < size; ++i) {
    data[2 * perm[i]] = in[2 * i] * scale;
    data[2 * perm[i] + 1] = in[2 * i + 1] * scale;
  }
  Kernels().inverse(data, size);
  return true;
}

void FftKernels::RadixTwoTransform(float* data, int32_t size, int sign) {
  const int32_t n = 2 * size;  // floats
  // Bit-reversal reordering.
  for (int32_t i = 1, j = 1; i < n; i += 2) {
    // i and j are one-based positions of real parts, with j the bit-reversed partner of i; testing
    // j > i swaps each pair once.
    if (j > i) {
      std::swap(data[j - 1], data[i - 1]);
      std::swap(data[j], data[i]);
    }
    int32_t m = size;
    // Adds one to the reversed counter, carrying from the top bit down. For size 8, j starts 1, 9,
    // 5, 13, that is values 0, 4, 2, 6.
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  // Butterfly stages of span 2, 4, …, N complex values.
  for (int32_t mmax = 2; n > mmax; mmax <<= 1) {
    const int32_t istep = mmax << 1;
    const double theta = sign * (6.28318530717959 / mmax);
    const double wtemp = std::sin(0.5 * theta);
    // Equals cos(theta) - 1, in a form that does not cancel for small angles; the recurrence below
    // uses it to advance the running factor.
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (int32_t m = 1; m < mmax; m += 2) {
      for (int32_t i = m; i <= n; i += istep) {
        const int32_t j = i + mmax;
        const float tempr =
            static_cast<float>(wr * data[j - 1] - wi * data[j]);
        const float tempi =
            static_cast<float>(wr * data[j] + wi * data[j - 1]);
        // The far value is written first because it still needs the old data[i - 1] and data[i].
        data[j - 1] = data[i - 1] - tempr;
        data[j] = data[i] - tempi;
        data[i - 1] += tempr;
        data[i] += tempi;
      }
      // Keeps the old wr, which the update of wi still needs.
      const double w = wr;
      wr = w * wpr - wi * wpi + wr;
      wi = wi * wpr + w * wpi + wi;
    }
  }
  if (sign == -1) {
    const float count = static_cast<float>(size);
    for (int32_t i = 0; i < n; ++i) data[i] /= count;
  }
  // Reversing values 1 to size - 1 turns the positive exponent used above for sign 1 into the
  // negative one, and the other way round for sign -1. Values 0 and size / 2 stay; for size 8 the
  // pairs are 1-7, 2-6 and 3-5.
  for (int32_t k = 1; k < size / 2; ++k) {
    std::swap(data[2 * k], data[2 * (size - k)]);
    std::swap(data[2 * k + 1], data[2 * (size - k) + 1]);
  }
}

bool FftKernels::Transform(ComplexBuffer* buffer, int32_t size,
                           ComplexBuffer* scratch, bool inverse) {
  if (size < 1 || (size & (size - 1)) != 0) return false;
  buffer->Grow(size);
  if (buffer->size() > size) {
    LOG(ERROR) << (inverse ? "FFT: data size > fft_size"
                           : "FFT: data size > size");
    return false;
  }
  // One value is its own transform, and the split-radix functions refuse size 1.
  if (size == 1) return true;
  if (size <= kMaxSplitRadixSize) {
    scratch->Grow(size);
    const bool done =
        inverse ? SplitRadixInverse(buffer->data(), size, scratch->data())
                : SplitRadixForward(buffer->data(), size, scratch->data());
    // Both split-radix calls leave the result in scratch, so it is copied back; larger sizes work
    // in place and do not use scratch.
    std::memcpy(buffer->data(), scratch->data(),
                2 * static_cast<size_t>(size) * sizeof(float));
    return done;
  }
  RadixTwoTransform(buffer->data(), size, inverse ? -1 : 1);
  return true;
}

const int32_t* FftKernels::OrderTable(int32_t size) {
  if (!IsSplitRadixSize(size)) return nullptr;
  return GetTables().order[Log2(size)].data();
}

const float* FftKernels::TwiddleTable(int32_t size) {
  if (size < 8 || !IsSplitRadixSize(size)) return nullptr;
  return GetTables().twiddles[Log2(size)].data();
}

}  // namespace vesko
