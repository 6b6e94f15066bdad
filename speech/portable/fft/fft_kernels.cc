#include "speech/portable/fft/fft_kernels.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace vesko {
namespace {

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
        perm[i] = OutputPosition(size, (size - i) % size);
      }
      if (size < 8) continue;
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
  static const Tables* const tables = new Tables();
  return *tables;
}

// The twiddle w_j (j = 1 … 2n-1) of the table of size 8n.
inline void Twiddle(const float* twiddles, int32_t n, int32_t j, float* c,
                    float* s) {
  if (8 * n < kEighthTableSize) {
    *c = twiddles[2 * (j - 1)];
    *s = twiddles[2 * (j - 1) + 1];
  } else if (j < n) {
    *c = twiddles[2 * (j - 1)];
    *s = twiddles[2 * (j - 1) + 1];
  } else if (j == n) {
    *c = static_cast<float>(M_SQRT1_2);
    *s = static_cast<float>(M_SQRT1_2);
  } else {
    // w at 2n - j is w at j with cosine and sine exchanged.
    const int32_t k = 2 * n - j;
    *c = twiddles[2 * (k - 1) + 1];
    *s = twiddles[2 * (k - 1)];
  }
}

// Two-point transform of x[0], x[1].
inline void Butterfly2(float* x) {
  const float r0 = x[0], i0 = x[1], r1 = x[2], i1 = x[3];
  x[0] = r0 + r1;
  x[1] = i0 + i1;
  x[2] = r0 - r1;
  x[3] = i0 - i1;
}

// Adjoint of Butterfly4.
inline void InverseButterfly4(float* x) {
  const float sr = x[0] + x[2], si = x[1] + x[3];
  const float tr = x[0] - x[2], ti = x[1] - x[3];
  const float rr = x[4] + x[6], ri = x[5] + x[7];
  const float qr = x[4] - x[6], qi = x[5] - x[7];
  x[0] = sr + rr;
  x[1] = si + ri;
  x[4] = sr - rr;
  x[5] = si - ri;
  // T - iQ and T + iQ.
  x[2] = tr + qi;
  x[3] = ti - qr;
  x[6] = tr - qi;
  x[7] = ti + qr;
}

}  // namespace

void FftKernels::Butterfly4(float* x) {
  const float ar = x[0] + x[4], ai = x[1] + x[5];
  const float br = x[2] + x[6], bi = x[3] + x[7];
  const float cr = x[0] - x[4], ci = x[1] - x[5];
  const float dr = x[2] - x[6], di = x[3] - x[7];
  x[0] = ar + br;
  x[1] = ai + bi;
  x[2] = ar - br;
  x[3] = ai - bi;
  // C + iD and C - iD.
  x[4] = cr - di;
  x[5] = ci + dr;
  x[6] = cr + di;
  x[7] = ci - dr;
}

void FftKernels::Radix4Pass(float* data, const float* twiddles, int32_t n) {
  float* x0 = data;
  float* x1 = data + 4 * n;   // x[j + 2n]
  float* x2 = data + 8 * n;   // x[j + 4n]
  float* x3 = data + 12 * n;  // x[j + 6n]
  for (int32_t j = 0; j < 2 * n; ++j) {
    const int32_t re = 2 * j, im = 2 * j + 1;
    const float ur = x0[re] - x2[re], ui = x0[im] - x2[im];
    const float vr = x1[re] - x3[re], vi = x1[im] - x3[im];
    x0[re] = x0[re] + x2[re];
    x0[im] = x0[im] + x2[im];
    x1[re] = x1[re] + x3[re];
    x1[im] = x1[im] + x3[im];
    // p = u + iv, m = u - iv.
    const float pr = ur - vi, pi = ui + vr;
    const float mr = ur + vi, mi = ui - vr;
    if (j == 0) {
      x2[re] = pr;
      x2[im] = pi;
      x3[re] = mr;
      x3[im] = mi;
      continue;
    }
    float c, s;
    Twiddle(twiddles, n, j, &c, &s);
    // p * w and m * conj(w).
    x2[re] = std::fma(pr, c, -(pi * s));
    x2[im] = std::fma(pr, s, pi * c);
    x3[re] = std::fma(mr, c, mi * s);
    x3[im] = std::fma(mi, c, -(mr * s));
  }
}

// Adjoint of Radix4Pass: with r' = conj(w) x[j+4n] and s' = w x[j+6n],
// x[j] = p + (r' + s'), x[j+4n] = p - (r' + s'), x[j+2n] = q - i(r' - s'),
// x[j+6n] = q + i(r' - s').
void FftKernels::InversePass(float* data, const float* twiddles, int32_t n) {
  float* x0 = data;
  float* x1 = data + 4 * n;
  float* x2 = data + 8 * n;
  float* x3 = data + 12 * n;
  for (int32_t j = 0; j < 2 * n; ++j) {
    const int32_t re = 2 * j, im = 2 * j + 1;
    float rr = x2[re], ri = x2[im], sr = x3[re], si = x3[im];
    if (j != 0) {
      float c, s;
      Twiddle(twiddles, n, j, &c, &s);
      const float r_re = std::fma(rr, c, ri * s);
      const float r_im = std::fma(ri, c, -(rr * s));
      const float s_re = std::fma(sr, c, -(si * s));
      const float s_im = std::fma(sr, s, si * c);
      rr = r_re;
      ri = r_im;
      sr = s_re;
      si = s_im;
    }
    const float ar = rr + sr, ai = ri + si;
    const float dr = rr - sr, di = ri - si;
    const float pr = x0[re], pi = x0[im], qr = x1[re], qi = x1[im];
    x0[re] = pr + ar;
    x0[im] = pi + ai;
    x2[re] = pr - ar;
    x2[im] = pi - ai;
    x1[re] = qr + di;
    x1[im] = qi - dr;
    x3[re] = qr - di;
    x3[im] = qi + dr;
  }
}

void FftKernels::Butterfly8(float* data) {
  Radix4Pass(data, TwiddleTable(8), 1);
  Butterfly4(data);
  Butterfly2(data + 8);
  Butterfly2(data + 12);
}

void FftKernels::Butterfly16(float* data) {
  Radix4Pass(data, TwiddleTable(16), 2);
  Butterfly4(data + 16);
  Butterfly4(data + 24);
  Butterfly8(data);
}

void FftKernels::ForwardKernel(float* data, int32_t size) {
  switch (size) {
    case 2:
      Butterfly2(data);
      return;
    case 4:
      Butterfly4(data);
      return;
    case 8:
      Butterfly8(data);
      return;
    case 16:
      Butterfly16(data);
      return;
    default:
      break;
  }
  Radix4Pass(data, TwiddleTable(size), size / 8);
  ForwardKernel(data + size, size / 4);
  ForwardKernel(data + 3 * size / 2, size / 4);
  ForwardKernel(data, size / 2);
}

void FftKernels::InverseKernel(float* data, int32_t size) {
  if (size == 2) {
    Butterfly2(data);
    return;
  }
  if (size == 4) {
    InverseButterfly4(data);
    return;
  }
  InverseKernel(data, size / 2);
  InverseKernel(data + size, size / 4);
  InverseKernel(data + 3 * size / 2, size / 4);
  InversePass(data, TwiddleTable(size), size / 8);
}

bool FftKernels::SplitRadixForward(float* data, int32_t size, float* out) {
  if (!IsSplitRadixSize(size)) return false;
  ForwardKernel(data, size);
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
  InverseKernel(data, size);
  return true;
}

void FftKernels::RadixTwoTransform(float* data, int32_t size, int sign) {
  const int32_t n = 2 * size;  // floats
  // Bit-reversal reordering.
  for (int32_t i = 1, j = 1; i < n; i += 2) {
    if (j > i) {
      std::swap(data[j - 1], data[i - 1]);
      std::swap(data[j], data[i]);
    }
    int32_t m = size;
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
        data[j - 1] = data[i - 1] - tempr;
        data[j] = data[i] - tempi;
        data[i - 1] += tempr;
        data[i] += tempi;
      }
      const double w = wr;
      wr = w * wpr - wi * wpi + wr;
      wi = wi * wpr + w * wpi + wi;
    }
  }
  if (sign == -1) {
    const float count = static_cast<float>(size);
    for (int32_t i = 0; i < n; ++i) data[i] /= count;
  }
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
  if (size == 1) return true;
  if (size <= kMaxSplitRadixSize) {
    scratch->Grow(size);
    const bool done =
        inverse ? SplitRadixInverse(buffer->data(), size, scratch->data())
                : SplitRadixForward(buffer->data(), size, scratch->data());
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
