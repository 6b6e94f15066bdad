#include "audio/aurl/common/real_fft.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fft/fft_kernels.h"

namespace audio_aurl {
namespace {

using vesko::FftKernels;

constexpr float kSqrtHalf = static_cast<float>(M_SQRT1_2);

// Lengths handled, as log2: 32 … 2048 (128 is no entry plan, but its spine
// pass and complex block serve the longer ones).
constexpr int kMinLog2 = 5;
constexpr int kMaxLog2 = 11;

// Position of X+(s) = sum_n x[n] e^{+2 pi i ns/L} after the complex
// split-radix kernels of size L (L = 1 is the identity).
int32_t ComplexPosition(int32_t size, int32_t s) {
  if (size == 1) return 0;
  return FftKernels::OrderTable(size)[(size - s) % size];
}

// Where bin k (0 < k < M/2) of a real transform of length M ends up in the
// packed work array: the complex index, and whether it is read conjugated.
// Even bins are those of the half-length transform in the first half; the
// pass's complex block of M/4 values holds Y+(s) = conj(X[4s + 1]) =
// X[M - 4s - 1].
void BinPosition(int32_t m, int32_t k, int32_t* index, bool* conjugated) {
  if (k % 2 == 0) {
    BinPosition(m / 2, k / 2, index, conjugated);
    return;
  }
  const int32_t quarter = m / 4;
  if (k % 4 == 1) {
    *index = quarter + ComplexPosition(quarter, (k - 1) / 4);
    *conjugated = true;
  } else {
    *index = quarter + ComplexPosition(quarter, (m - k - 1) / 4);
    *conjugated = false;
  }
}

struct Tables {
  // Per length (log2): float offset of bin k in the work array, negated when
  // the bin is read conjugated; entry 0 is unused.
  std::vector<int32_t> reorder[kMaxLog2 + 1];
  // Twiddle pairs (cos, sin) of 2 pi k / M, from k = 1, per log2 of M.
  const float* twiddles[kMaxLog2 + 1] = {};

  Tables() {
    for (int log = 3; log <= kMaxLog2; ++log) {
      twiddles[log] = FftKernels::TwiddleTable(1 << log);
    }
    for (int log = kMinLog2; log <= kMaxLog2; ++log) {
      const int32_t n = 1 << log;
      std::vector<int32_t>& table = reorder[log];
      table.assign(n / 2, 0);
      for (int32_t k = 1; k < n / 2; ++k) {
        int32_t index = 0;
        bool conjugated = false;
        BinPosition(n, k, &index, &conjugated);
        table[k] = conjugated ? -2 * index : 2 * index;
      }
    }
  }
};

const Tables& GetTables() {
  static const Tables* const tables = new Tables();
  return *tables;
}

// Built at start-up, so the first frame does not pay for the tables.
[[maybe_unused]] const Tables& g_tables_at_load = GetTables();

// Twiddle t_k = (cos 2 pi k/M, sin 2 pi k/M) for 0 < k < M/4. Tables of M up
// to 512 hold every such k; from 1024 on they hold k < M/8 and the rest
// follows from the mirror cos(2 pi (M/4 - j)/M) = sin(2 pi j/M).
template <int M>
inline void Twiddle(const float* table, int k, float* c, float* s) {
  if constexpr (M < 1024) {
    *c = table[2 * (k - 1)];
    *s = table[2 * (k - 1) + 1];
  } else {
    if (k < M / 8) {
      *c = table[2 * (k - 1)];
      *s = table[2 * (k - 1) + 1];
    } else if (k == M / 8) {
      *c = kSqrtHalf;
      *s = kSqrtHalf;
    } else {
      const int j = M / 4 - k;
      *c = table[2 * (j - 1) + 1];
      *s = table[2 * (j - 1)];
    }
  }
}

// One real spine pass over a length-M real transform held as M/2 packed
// values: p = z[k], q = z[k + M/4] become p' = (p.re + p.im, q.re + q.im)
// and q' = ((p.re - p.im) + i (q.re - q.im)) t_k.
template <int M>
inline void SpinePass(float* z, const float* table) {
  constexpr int kQuarter = M / 4;
  for (int k = 0; k < kQuarter; ++k) {
    float* p = z + 2 * k;
    float* q = z + 2 * (k + kQuarter);
    const float a = p[0] - p[1];
    const float b = q[0] - q[1];
    p[0] = p[0] + p[1];
    p[1] = q[0] + q[1];
    if (k == 0) {
      q[0] = a;
      q[1] = b;
    } else {
      float c, s;
      Twiddle<M>(table, k, &c, &s);
      q[0] = a * c - b * s;
      q[1] = a * s + b * c;
    }
  }
}

template <int L>
inline void ComplexBlock(float* z) {
  if constexpr (L >= 2) FftKernels::SplitRadixForwardInPlace(z, L);
}

template <int M>
struct RealSpine {
  static void Run(float* z, const Tables& tables) {
    SpinePass<M>(z, tables.twiddles[__builtin_ctz(M)]);
    RealSpine<M / 2>::Run(z, tables);
    ComplexBlock<M / 4>(z + 2 * (M / 4));
  }
};

// Length 2 held as one packed value (v0, v1): (X[0], X[1]).
template <>
struct RealSpine<2> {
  static void Run(float* z, const Tables&) {
    const float a = z[0];
    const float b = z[1];
    z[0] = a + b;
    z[1] = a - b;
  }
};

template <int N>
void RealFftOfLength(const float* in, float* work, float* out) {
  const Tables& tables = GetTables();
  for (int c = 0; c < N / 2; ++c) {
    work[2 * c] = in[c];
    work[2 * c + 1] = in[c + N / 2];
  }
  RealSpine<N>::Run(work, tables);
  const int32_t* reorder = tables.reorder[__builtin_ctz(N)].data();
  out[0] = work[0];
  out[1] = work[1];
  for (int k = 1; k < N / 2; ++k) {
    const int32_t offset = reorder[k];
    if (offset < 0) {
      out[2 * k] = work[-offset];
      out[2 * k + 1] = -work[-offset + 1];
    } else {
      out[2 * k] = work[offset];
      out[2 * k + 1] = work[offset + 1];
    }
  }
}

}  // namespace

bool IsSupportedFftLength(int fft_length) {
  return fft_length == 32 || fft_length == 64 || fft_length == 256 ||
         fft_length == 512 || fft_length == 1024 || fft_length == 2048;
}

void RealFft(int fft_length, const float* in, float* work, float* out) {
  switch (fft_length) {
    case 32:
      return RealFftOfLength<32>(in, work, out);
    case 64:
      return RealFftOfLength<64>(in, work, out);
    case 256:
      return RealFftOfLength<256>(in, work, out);
    case 512:
      return RealFftOfLength<512>(in, work, out);
    case 1024:
      return RealFftOfLength<1024>(in, work, out);
    case 2048:
      return RealFftOfLength<2048>(in, work, out);
    default:
      CHECK(false) << ": Unsupported fft_length: " << fft_length;
  }
}

}  // namespace audio_aurl
