/*
 * Turns float rows into 8-bit codes and back, and multiplies coded inputs by coded weights into
 * float results. Scale and zero offset are rebuilt from a (min, max) pair at each step, so codes
 * mean something only beside the range and quantization type they were made with. QuantizeBatch
 * finds one range for the rows in use and returns it for later steps. Products go to gemmlowp when
 * layout, type and depth allow, otherwise to the kernels of quantized_kernels.h; QuantizedWeights
 * makes the same choice but keeps eligible weights packed between calls. A process-wide flag and
 * counter let tests steer and observe that choice.
 */
#include "speech/kefo/utils/quantization_utils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/gemmlowp_product.h"
#include "speech/kefo/utils/quantized_kernels.h"

namespace kefo {
namespace {

// Asymmetric codes are unsigned, 0 to 255, with a zero offset; symmetric ones are signed, -127 to
// 127, without one. For another type value QuantizeRow, DequantizeRow and QuantizedMatrixProduct
// leave their output untouched.
constexpr int kAsymmetric = 1;
constexpr int kSymmetric = 2;

std::atomic<bool> g_force_own_kernels{false};
std::atomic<int64_t> g_gemmlowp_calls{0};

// round(x) half away from zero, saturated into the int32 range (NaN gives 0).
int32_t RoundToInt32(float x) {
  const double r = std::round(static_cast<double>(x));
  if (!(r == r)) return 0;
  // The bounds are tested before the cast because converting an out-of-range double to int32 is
  // undefined.
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// Rounds s × x half away from zero and clamps it to [lo, hi] (NaN gives 0).
int ClampedCode(float s, float x, double offset, int lo, int hi) {
  // The offset is subtracted after rounding and in double, which holds each int32 offset exactly.
  double q = static_cast<double>(std::round(s * x)) - offset;
  if (!(q == q)) q = 0;
  if (q < lo) q = lo;
  if (q > hi) q = hi;
  return static_cast<int>(q);
}

// A value x is coded as round(scale * x) - zero and read back as (code + zero) / scale. For the
// range -1 to 1, scale is 127.5 and zero is -128, so 0.0 becomes code 128 and reads back as 0.0,
// while 1.0 rounds to 128, gives 256 and is clamped to 255.
struct Asymmetric {
  float range;  // After the zero-range replacement.
  float scale;
  int32_t zero;

  Asymmetric(float min, float max) {
    range = max - min;
    // In double, as the stored models expect: 0 + (-0.1) rounded to float.
    if (range == 0.0f) range = static_cast<float>(static_cast<double>(range) + -0.1);
    // The range is nonzero here, but may be negative: for min = max = 0.5 it is -0.1, scale is
    // about -2550 and zero -1275, so 0.5 gets code 0 and still reads back as 0.5.
    scale = 255.0f / range;
    zero = RoundToInt32(scale * min);
  }
};

struct Symmetric {
  float m;
  float scale;

  Symmetric(float min, float max) {
    m = std::max(std::fabs(min), std::fabs(max));
    // A scale of 1 for an all-zero range avoids dividing by zero.
    scale = m == 0.0f ? 1.0f : 127.0f / m;
  }
};

// A single row of n floats, as the reductions read it.
MatrixView RowView(const float* row, int n) {
  return MatrixView{const_cast<float*>(row), 1, n, 0, 0, 1, n};
}

// Finds the range of the values nearest the mean, so that outliers don't stretch it. Deviations
// from the mean are sorted by size, and the signed extremes of the first `percentile` percent are
// taken. For 0, 1, 2, 9 at 50 percent the mean is 3, the two smallest deviations are -1 and -2,
// and the range is 1 to 2.
void PercentileRange(const float* input, int rows, int length, const int* in_use,
                     float percentile, float* min_out, float* max_out) {
  int active = 0;
  float mean_sum = 0.0f;
  for (int r = 0; r < rows; ++r) {
    if (in_use[r] == 0) continue;
    ++active;
    // Rows have equal length, so the mean of the row means is the mean of all values in use.
    mean_sum += RowView(input + static_cast<int64_t>(r) * length, length).Sum() /
                static_cast<float>(length);
  }
  // The pairs below need at least one element.
  CHECK(active > 0);
  const float centre = mean_sum / static_cast<float>(active);
  struct Deviation {
    bool negative;
    float magnitude;
  };
  const int64_t total = static_cast<int64_t>(active) * length;
  std::unique_ptr<Deviation[]> pairs(new Deviation[total]);
  int64_t t = 0;
  for (int r = 0; r < rows; ++r) {
    if (in_use[r] == 0) continue;
    const float* row = input + static_cast<int64_t>(r) * length;
    for (int k = 0; k < length; ++k) {
      const float d = row[k] - centre;
      pairs[t++] = Deviation{d < 0, std::fabs(d)};
    }
  }
  std::sort(pairs.get(), pairs.get() + total,
            [](const Deviation& a, const Deviation& b) { return a.magnitude < b.magnitude; });
  auto value = [&](int64_t i) {
    return pairs[i].negative ? -pairs[i].magnitude : pairs[i].magnitude;
  };
  float min = value(0);
  float max = min;
  // Counts only values of rows in use, rounded down. The nearest value has already been taken as
  // the starting range, so a count of 0 still yields one.
  const int64_t count = static_cast<int64_t>(percentile * static_cast<float>(total) / 100.0f);
  for (int64_t i = 1; i < count && i < total; ++i) {
    const float v = value(i);
    if (v < min) {
      min = v;
    } else if (v > max) {
      max = v;
    }
  }
  *min_out = min + centre;
  *max_out = max + centre;
}

}  // namespace

void QuantizeRow(const float* input, int n, uint8_t* output,
                 int quantization_type, float min, float max) {
  if (quantization_type == kAsymmetric) {
    const Asymmetric q(min, max);
    for (int i = 0; i < n; ++i) {
      output[i] = static_cast<uint8_t>(ClampedCode(q.scale, input[i], q.zero, 0, 255));
    }
  } else if (quantization_type == kSymmetric) {
    const Symmetric q(min, max);
    for (int i = 0; i < n; ++i) {
      // The code passes through int8_t, so a negative one is stored as its two's complement byte:
      // -3 becomes 253. DequantizeRow reverses this with the same cast.
      output[i] = static_cast<uint8_t>(
          static_cast<int8_t>(ClampedCode(q.scale, input[i], 0, -127, 127)));
    }
  }
}

void DequantizeRow(const uint8_t* input, int n, float* output,
                   int quantization_type, float min, float max) {
  if (quantization_type == kAsymmetric) {
    const Asymmetric q(min, max);
    for (int i = 0; i < n; ++i) {
      // The sum is formed in 64 bits because q.zero may be saturated at the int32 limit, where
      // adding a code would overflow.
      output[i] = static_cast<float>(static_cast<int64_t>(input[i]) + q.zero) / q.scale;
    }
  } else if (quantization_type == kSymmetric) {
    const Symmetric q(min, max);
    const float step = q.m / 127.0f;
    for (int i = 0; i < n; ++i) {
      output[i] = step * static_cast<float>(static_cast<int8_t>(input[i]));
    }
  }
}

// Codes all rows in use with one common range, reported through min_out and max_out. `size` is the
// element count of the whole batch and must be a positive multiple of batch_size.
void QuantizeBatch(const float* input, int size, int batch_size,
                   const int* in_use, uint8_t* output, float* min_out,
                   float* max_out, int quantization_type,
                   float percentile_in_range) {
  CHECK(batch_size > 0);
  CHECK(size % batch_size == 0);
  CHECK(size > 0);
  CHECK(percentile_in_range > 0);
  CHECK(percentile_in_range <= 100);
  CHECK(batch_size > 0);
  const int length = size / batch_size;
  const int count = static_cast<int>(percentile_in_range * static_cast<float>(size) / 100.0f);
  // Starting values that the first ordinary number replaces. If the full-range path finds no row
  // in use, they are returned as they stand, with min above max; the percentile path fails its
  // CHECK instead.
  float min = 3.4028235e38f;
  float max = -3.4028235e38f;
  if (count == size) {
    for (int r = 0; r < batch_size; ++r) {
      if (in_use[r] == 0) continue;
      const MatrixView row = RowView(input + static_cast<int64_t>(r) * length, length);
      const float row_min = row.Min();
      const float row_max = row.Max();
      if (row_min < min) min = row_min;
      if (row_max > max) max = row_max;
    }
  } else {
    PercentileRange(input, batch_size, length, in_use, percentile_in_range, &min, &max);
  }
  *min_out = min;
  *max_out = max;
  // A percentile range can be 0 to 0 although outliers exist: 0, 0, -1, 1 at 50 percent. Scale 1
  // would then code the outliers as -1 and 1; here the whole output becomes zero.
  if (min == 0.0f && max == 0.0f && quantization_type == kSymmetric) {
    std::memset(output, 0, static_cast<size_t>(size));
    return;
  }
  for (int r = 0; r < batch_size; ++r) {
    uint8_t* out = output + static_cast<int64_t>(r) * length;
    if (in_use[r] == 0) {
      // Gives unused rows a defined content. For asymmetric codes byte 0 stands for roughly min,
      // not for 0.0.
      std::memset(out, 0, static_cast<size_t>(length));
    } else {
      QuantizeRow(input + static_cast<int64_t>(r) * length, length, out,
                  quantization_type, min, max);
    }
  }
}

// Both QuantizedMatrixProduct and the QuantizedWeights constructor ask this, so weights are packed
// only for shapes the unpacked product would also give to gemmlowp.
bool QuantizedProductUsesGemmlowp(bool weights_row_per_output,
                                  bool inputs_transposed, bool result_transposed,
                                  int depth, int quantization_type) {
  return weights_row_per_output && quantization_type == kAsymmetric &&
         !inputs_transposed && !result_transposed && depth >= 8 && depth <= 2048;
}

void QuantizedMatrixProduct(bool weights_row_per_output, bool inputs_transposed,
                            bool result_transposed, int n_outputs, int n_rows,
                            int depth, const uint8_t* weights,
                            const uint8_t* inputs, float weights_min,
                            float weights_max, float inputs_min,
                            float inputs_max, float* output,
                            int quantization_type) {
  if (n_outputs <= 0 || n_rows <= 0) return;
  if (depth < 0) depth = 0;
  if (quantization_type == kAsymmetric) {
    const Asymmetric w(weights_min, weights_max);
    const Asymmetric x(inputs_min, inputs_max);
    if (QuantizedProductUsesGemmlowp(weights_row_per_output, inputs_transposed,
                                     result_transposed, depth, quantization_type) &&
        !g_force_own_kernels.load(std::memory_order_relaxed)) {
      g_gemmlowp_calls.fetch_add(1, std::memory_order_relaxed);
      // Each operand's real value is (code + zero) * range / 255, so the integer sum is scaled by
      // both steps at once. With both ranges -1 to 1, codes 255 and 255 give 127 * 127 * (2 /
      // 255)^2, about 0.992 for 1.0 * 1.0.
      const float multiplier = (w.range / 255.0f) * (x.range / 255.0f);
      GemmlowpProduct(n_rows, n_outputs, depth, inputs, x.zero, weights, w.zero,
                      multiplier, output);
      return;
    }
    const float scale = w.scale * x.scale;
    // With a single input vector, transposing the inputs or the result doesn't change the order in
    // memory, so neither flag is passed on.
    if (n_rows == 1) {
      Uint8MatrixVector(weights_row_per_output, weights, n_outputs, depth,
                        w.zero, inputs, x.zero, scale, output);
    } else if (n_outputs == 1) {
      // The weights are one vector of depth bytes either way round; the
      // inputs are the matrix.
      if (inputs_transposed) {
        Uint8VectorTimesRows(weights, depth, w.zero, inputs, n_rows, x.zero,
                             scale, output, 1);
      } else {
        Uint8RowsDotVector(inputs, n_rows, depth, x.zero, weights, w.zero,
                           scale, output, 1);
      }
    } else {
      Uint8MatrixMatrix(weights_row_per_output, weights, n_outputs, depth,
                        w.zero, inputs, n_rows, inputs_transposed, x.zero,
                        scale, output, result_transposed);
    }
  } else if (quantization_type == kSymmetric) {
    const float scale = Symmetric(weights_min, weights_max).scale *
                        Symmetric(inputs_min, inputs_max).scale;
    const int8_t* w = reinterpret_cast<const int8_t*>(weights);
    const int8_t* x = reinterpret_cast<const int8_t*>(inputs);
    if (n_rows == 1) {
      Int8MatrixVector(weights_row_per_output, w, n_outputs, depth, x, scale,
                       output);
    } else if (n_outputs == 1) {
      if (inputs_transposed) {
        Int8VectorTimesRows(w, depth, x, n_rows, scale, output, 1);
      } else {
        Int8RowsDotVector(x, n_rows, depth, w, scale, output, 1);
      }
    } else {
      Int8MatrixMatrix(weights_row_per_output, w, n_outputs, depth, x, n_rows,
                       inputs_transposed, scale, output, result_transposed);
    }
  }
}

QuantizedWeights::QuantizedWeights(bool weights_row_per_output, int n_outputs, int depth,
                                   const uint8_t* weights, float weights_min,
                                   float weights_max, int quantization_type)
    : row_per_output_(weights_row_per_output),
      n_outputs_(n_outputs),
      depth_(depth),
      weights_(weights),
      weights_min_(weights_min),
      weights_max_(weights_max),
      type_(quantization_type) {
  // If this test fails, packed_ stays null and products take the unpacked route. The weights
  // pointer is kept without copying the bytes, so they must outlive this object.
  if (n_outputs > 0 && weights != nullptr &&
      QuantizedProductUsesGemmlowp(weights_row_per_output, false, false, depth,
                                   quantization_type)) {
    packed_ = GemmlowpWeights::Shared(weights, n_outputs, depth);
  }
}

QuantizedWeights::~QuantizedWeights() = default;

void QuantizedWeights::Product(int n_rows, const uint8_t* inputs, float inputs_min,
                               float inputs_max, float* output) const {
  if (packed_ == nullptr || n_rows <= 0 || g_force_own_kernels.load(std::memory_order_relaxed)) {
    QuantizedMatrixProduct(row_per_output_, false, false, n_outputs_, n_rows, depth_, weights_,
                           inputs, weights_min_, weights_max_, inputs_min, inputs_max, output,
                           type_);
    return;
  }
  // packed_ is set only for asymmetric weights, so the type needs no further test.
  const Asymmetric w(weights_min_, weights_max_);
  const Asymmetric x(inputs_min, inputs_max);
  const float multiplier = (w.range / 255.0f) * (x.range / 255.0f);
  // Per-thread buffers keep their capacity between calls and let threads use one const object at
  // once.
  thread_local std::vector<int32_t> offsets;
  thread_local std::vector<float> multipliers;
  offsets.assign(static_cast<size_t>(n_rows), x.zero);
  multipliers.assign(static_cast<size_t>(n_rows), multiplier);
  g_gemmlowp_calls.fetch_add(1, std::memory_order_relaxed);
  packed_->Product(n_rows, inputs, offsets.data(), w.zero, multipliers.data(), output);
}

// Like Product, but each input row has its own range, so rows quantized separately can still share
// one packed product.
void QuantizedWeights::ProductPerRow(int n_rows, const uint8_t* inputs, const float* inputs_min,
                                     const float* inputs_max, float* output) const {
  if (n_rows <= 0) return;
  if (packed_ == nullptr || g_force_own_kernels.load(std::memory_order_relaxed)) {
    for (int i = 0; i < n_rows; ++i) {
      Product(1, inputs + static_cast<int64_t>(i) * depth_, inputs_min[i], inputs_max[i],
              output + static_cast<int64_t>(i) * n_outputs_);
    }
    return;
  }
  const Asymmetric w(weights_min_, weights_max_);
  thread_local std::vector<int32_t> offsets;
  thread_local std::vector<float> multipliers;
  offsets.resize(static_cast<size_t>(n_rows));
  multipliers.resize(static_cast<size_t>(n_rows));
  for (int i = 0; i < n_rows; ++i) {
    const Asymmetric x(inputs_min[i], inputs_max[i]);
    offsets[i] = x.zero;
    // The same expression as in Product, so a row gets the same multiplier whether it runs alone
    // or in a batch.
    multipliers[i] = (w.range / 255.0f) * (x.range / 255.0f);
  }
  g_gemmlowp_calls.fetch_add(1, std::memory_order_relaxed);
  packed_->Product(n_rows, inputs, offsets.data(), w.zero, multipliers.data(), output);
}

void ForceOwnQuantizedKernelsForTesting(bool force) {
  g_force_own_kernels.store(force, std::memory_order_relaxed);
}

// Counts products handed to gemmlowp, not rows: a packed batch of five rows adds one.
int64_t GemmlowpCallsForTesting() {
  return g_gemmlowp_calls.load(std::memory_order_relaxed);
}

}  // namespace kefo
