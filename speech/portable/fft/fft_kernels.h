// In-place complex FFT kernels on interleaved single-precision values.
//
// Sizes 2 … 8192 use split-radix kernels with precomputed twiddle and order
// tables (no allocation and no trigonometric call per transform); larger
// powers of two use a radix-2 routine with recurrence twiddles.
//
// The split-radix kernels leave their result in a permuted order: after the
// kernels of size N, position P_N(k) holds X+(k) = sum_n x[n] e^{+2 pi i nk/N}
// (P_1 = (0), P_2 = (0, 1); for N >= 4, P_N(k) = P_{N/2}(k/2) for even k,
// N/2 + P_{N/4}((k-1)/4) for k = 1 mod 4 and
// 3N/4 + P_{N/4}(((k+1)/4) mod N/4) for k = 3 mod 4). OrderTable(N)[i] is
// P_N((N - i) mod N), so gathering out[i] = data[OrderTable(N)[i]] yields the
// forward DFT X(i) = sum_n x[n] e^{-2 pi i ni/N} in natural order.
//
// FftKernels also holds the other arithmetic kernels of the front end.
//
// Every kernel exists for the baseline instruction set and, on x86-64, for
// AVX2 with FMA (chosen at startup when the processor has both); the two
// perform the same operations in the same order and give identical bits.
//
// Twiddle tables hold (cos 2 pi j/N, sin 2 pi j/N) pairs: j = 1 … N/4 - 1 for
// N = 8 … 512, and j = 1 … N/8 - 1 for N = 1024 … 8192 (Radix4Pass derives
// the other twiddles by symmetry). All tables are constant once built and
// shared by every thread.
#ifndef SPEECH_PORTABLE_FFT_FFT_KERNELS_H_
#define SPEECH_PORTABLE_FFT_FFT_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesko {

class FftKernels {
 public:
  // Largest size of the split-radix kernels.
  static constexpr int32_t kMaxSplitRadixSize = 8192;

  // N complex values as (real, imaginary) pairs in natural order. Growing
  // keeps the existing values and zero-fills the rest; it never shrinks.
  class ComplexBuffer {
   public:
    ComplexBuffer() = default;
    explicit ComplexBuffer(int32_t size) { Grow(size); }

    void Grow(int32_t size) {
      if (size > size_) {
        values_.resize(2 * static_cast<size_t>(size), 0.0f);
        size_ = size;
      }
    }
    void Zero() { values_.assign(values_.size(), 0.0f); }
    int32_t size() const { return size_; }
    float* data() { return values_.data(); }
    const float* data() const { return values_.data(); }
    float& re(int32_t k) { return values_[2 * static_cast<size_t>(k)]; }
    float& im(int32_t k) { return values_[2 * static_cast<size_t>(k) + 1]; }
    float re(int32_t k) const { return values_[2 * static_cast<size_t>(k)]; }
    float im(int32_t k) const {
      return values_[2 * static_cast<size_t>(k) + 1];
    }

   private:
    int32_t size_ = 0;
    std::vector<float> values_;
  };

  // Split-radix size-4 transform of x[0..3] (see the file comment's order).
  static void Butterfly4(float* data);
  // Size-8 transform: Radix4Pass with n = 1, Butterfly4 on values 0-3 and
  // two-point transforms on 4-5 and 6-7.
  static void Butterfly8(float* data);
  // Size-16 transform: Radix4Pass with n = 2, Butterfly4 on values 8-11 and
  // 12-15, Butterfly8 on 0-7.
  static void Butterfly16(float* data);
  // One decimation-in-frequency split-radix pass over 8n complex values with
  // the twiddle table of size 8n. For j = 0 … 2n-1, u = x[j] - x[j+4n],
  // v = x[j+2n] - x[j+6n]: x[j] += x[j+4n]; x[j+2n] += x[j+6n];
  // x[j+4n] = (u + i v) w_j; x[j+6n] = (u - i v) conj(w_j); w_0 = 1.
  // Complex products use fused multiply-adds.
  static void Radix4Pass(float* data, const float* twiddles, int32_t n);

  // Forward DFT of N complex values in data (destroyed) into out, natural
  // order. False, doing nothing, unless N is a power of two in 2 … 8192.
  static bool SplitRadixForward(float* data, int32_t size, float* out);
  // Inverse DFT with 1/N of in (natural order) into data, natural order.
  // Same size range and failure as SplitRadixForward.
  static bool SplitRadixInverse(const float* in, int32_t size, float* data);
  // Radix-2 transform in place for any power of two size >= 2; sign +1 is
  // the forward DFT, -1 the inverse with 1/N.
  static void RadixTwoTransform(float* data, int32_t size, int sign);
  // Transforms buffer in place with size N (scratch is work space). A
  // smaller buffer is grown to N; a larger one logs an error and is left
  // untransformed (returns false). Size 1 is the identity. False also when N
  // is not a power of two.
  static bool Transform(ComplexBuffer* buffer, int32_t size,
                        ComplexBuffer* scratch, bool inverse);

  // The split-radix kernels of size N (2 … 8192) on data in place, without
  // the final gather: afterwards X(i) is at position OrderTable(N)[i]. False,
  // doing nothing, for other sizes.
  static bool SplitRadixForwardInPlace(float* data, int32_t size);

  // out[k] = re^2 + im^2 (im^2 rounded, then one fused multiply-add) of the
  // complex value at position order[k] of data, k < count; when scaled, re
  // and im are first multiplied by scale.
  static void PowerSpectrum(const float* data, const int32_t* order,
                            int32_t count, float scale, bool scaled,
                            float* out);
  // y[i] = w[i] * (e[i] + d[i]) with the pre-emphasised sample e[i] as one
  // fused multiply-subtract: for htk, e[i] = x[i] - p x[i - lag] for
  // lag <= i < size (y below lag is not written); else
  // e[i] = x[i + lag] - p x[i] for i < size.
  static void PreemphasizeAndWindow(const float* x, const float* w,
                                    const float* d, float p, int32_t lag,
                                    int32_t size, bool htk, float* y);

  // y[k] = sum_j m[j][k] x[j] for k < rows, j < cols: each y[k] accumulated
  // in single precision from 0 with one fused multiply-add per j in
  // increasing j, then multiplied by lifter[k] unless lifter is null.
  // Column j of the matrix (its values for every k) starts at
  // columns + j * stride; stride is a multiple of 8 of at least rows, and
  // the values at rows … stride - 1 of each column may be read.
  static void MultiplyColumns(const float* columns, int32_t stride,
                              int32_t rows, int32_t cols, const float* x,
                              const float* lifter, float* y);
  // e + x[0]^2 + … + x[n-1]^2 as fused multiply-adds in increasing i.
  static float AddSquares(float e, const float* x, int32_t n);

  // The order table of size N (2 … 8192), or null.
  static const int32_t* OrderTable(int32_t size);
  // The twiddle table of size N (8 … 8192), or null.
  static const float* TwiddleTable(int32_t size);

  // Selects the baseline kernels (false) or the AVX2/FMA ones (true) for
  // every later call, so that tests can compare them; false when the wide
  // kernels are not available here. Not for concurrent use.
  static bool UseWideKernelsForTesting(bool wide);
};

}  // namespace vesko

#endif  // SPEECH_PORTABLE_FFT_FFT_KERNELS_H_
