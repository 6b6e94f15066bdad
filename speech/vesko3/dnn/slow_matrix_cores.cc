/*
 * Evaluates neural-network layers in four number formats: float, unsigned int, signed int and
 * fixed point. A layer takes two steps: a Multiply method forms the sums of inputs times weights
 * plus bias, then a Compute method applies the activation function and stores the result in the
 * core's activation type. The column methods do the same for a single unit over a batch of frames,
 * and their results stay unquantized. Integer cores read int_scale(layer) and char_scale(layer)
 * when the activation is computed, so the layer number given must be the one whose sums are
 * passed. Products go through shared templates to a kernel chosen by element type, and factories
 * at the end register the cores for creation by name.
 */
#include "speech/vesko3/dnn/slow_matrix_cores.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/dnn/matrix_kernels.h"

namespace vesko {

namespace slow_core {

// Rounds to the nearest integer, halves away from zero, and saturates to -128..127. Adding or
// subtracting 0.5 before a cast that truncates toward zero does the rounding: 2.5 becomes 3.0 and
// gives 3, -2.5 becomes -3.0 and gives -3, and -0.4 becomes -0.9 and gives 0.
int8_t Q8(float v) {
  if (v > 0) {
    const float w = v + 0.5f;
    // The limit is tested before the cast because converting a float outside the range of the
    // target integer is undefined in C++. From 126.5 upward the result is 127.
    return w >= 127 ? 127 : static_cast<int8_t>(w);
  }
  const float w = v - 0.5f;
  // A NaN fails both comparisons above and here; it is stored as 0.
  if (w <= -128) return -128;
  return w > -128 ? static_cast<int8_t>(w) : 0;
}

// Unsigned counterpart of Q8 with the range 0..255. Negative input is clipped to 0, which lets
// callers use it as a rectifier as well as a quantizer.
uint8_t QU8(float v) {
  // Written as a negated comparison so that a NaN, which fails v > 0, also returns 0 here and does
  // not reach the cast.
  if (!(v > 0)) return 0;
  const float w = v + 0.5f;
  // Halves round up, so 3.5 gives 4 and 3.4 gives 3. Values of 254.5 and more saturate at 255
  // before any cast takes place.
  return w >= 255 ? 255 : static_cast<uint8_t>(w);
}

// Logistic function scaled by m, that is m / (1 + e^-x). Folding the scale into the numerator lets
// the integer cores get a value ready for quantizing in one division: m = 100 and x = 0 give 100 /
// 2 = 50. Float results use m = 1.
float Sigmoid(float m, float x) {
  // The exponential and the addition run in double, and the sum is narrowed to float before the
  // division. Moving the cast can change the last bits of the result, and with them a quantized
  // value that lies near a half.
  return m / static_cast<float>(std::exp(static_cast<double>(-x)) + 1.0);
}

// Evaluated in double and then narrowed, so it is the double tanh that fixes the result and not
// the float overload.
float TanH(float x) {
  return static_cast<float>(std::tanh(static_cast<double>(x)));
}

// A NaN fails x <= 0 and is returned unchanged. It turns into 0 only where the caller passes the
// result through Q8 or QU8.
float RectifiedLinear(float x) { return x <= 0 ? 0.0f : x; }

// Computes log(1 + e^x). Above 30 the exact result exceeds x by less than 1e-12, far below float
// precision, so x itself is returned; this also keeps expf from overflowing to infinity for large
// x. For very negative x, log1pf keeps the tiny result that adding 1 first would round away.
float SoftPlus(float x) { return x <= 30 ? log1pf(expf(x)) : x; }

}  // namespace slow_core

namespace {

using slow_core::Q8;
using slow_core::QU8;
using slow_core::RectifiedLinear;
using slow_core::Sigmoid;
using slow_core::SoftPlus;
using slow_core::TanH;
using util_math::FastMatrix;
using util_math::FastVector;

// The kernel of each input and weight type pair.
void Product(const float* x, int64_t xs, int64_t frames, const float* w,
             int64_t ws, int64_t units, int64_t depth, const float* bias,
             float* out, int64_t os) {
  // The templates below call Product without naming a kernel, and overload resolution picks one
  // from the element types. Float inputs pair with float weights, bias and sums.
  GetMatrixKernels().float_product(x, xs, frames, w, ws, units, depth, bias,
                                   out, os);
}
void Product(const uint8_t* x, int64_t xs, int64_t frames, const int8_t* w,
             int64_t ws, int64_t units, int64_t depth, const int32_t* bias,
             int32_t* out, int64_t os) {
  // With integer inputs, the weights are int8 and both bias and sums are int32. The bias is
  // therefore added in the integer scale of the sums, before int_scale is applied.
  GetMatrixKernels().uint8_product(x, xs, frames, w, ws, units, depth, bias,
                                   out, os);
}
void Product(const int8_t* x, int64_t xs, int64_t frames, const int8_t* w,
             int64_t ws, int64_t units, int64_t depth, const int32_t* bias,
             int32_t* out, int64_t os) {
  GetMatrixKernels().int8_product(x, xs, frames, w, ws, units, depth, bias,
                                  out, os);
}
void Product(const int16_t* x, int64_t xs, int64_t frames, const int8_t* w,
             int64_t ws, int64_t units, int64_t depth, const int32_t* bias,
             int32_t* out, int64_t os) {
  // Inputs are 16-bit here while the weights stay 8-bit. A new pairing of input and weight types
  // needs its own overload, or the templates that call Product will not compile for it.
  GetMatrixKernels().int16_product(x, xs, frames, w, ws, units, depth, bias,
                                   out, os);
}

// Multiplies a batch of frames by a whole weight matrix. Each weight block is one output unit, so
// 3 input frames and 5 weight blocks give sums of 3 blocks with 5 values, sums[f][u] belonging to
// frame f and unit u.
template <typename X, typename T, typename B, typename S>
void MatrixProduct(const FastMatrix<X>& input, const FastMatrix<T>& weights,
                   const FastVector<B>& bias, FastMatrix<S>* sums) {
  // One bias per unit. The kernel gets only a bare pointer to the biases, so this is the place
  // where a mismatch in length is caught.
  CHECK_EQ(weights.NumBlocks(), bias.Size());
  // Resized before the early return, so that an empty product still leaves sums with the right
  // dimensions and no stale contents from an earlier batch.
  sums->Resize(input.NumBlocks(), weights.NumBlocks());
  // With no frames or no units there is no block 0 whose address could be given to the kernel.
  if (input.NumBlocks() == 0 || weights.NumBlocks() == 0) return;
  // The depth passed is the block size of the weights, so input blocks have to hold at least that
  // many values. Strides are passed separately from the sizes because blocks may be padded.
  Product(input.data(), input.block_stride(), input.NumBlocks(),
          weights.data(), weights.block_stride(), weights.NumBlocks(),
          weights.BlockSize(), bias.data(), sums->MutableBlock(0),
          sums->block_stride());
}

// Computes one output unit for all frames by treating the row as a weight matrix with a single
// block. bias points to the bias of that one unit, not to the start of a list indexed here.
template <typename X, typename T, typename B, typename S>
void ColumnProduct(const FastMatrix<X>& activations, const FastVector<T>& row,
                   const B* bias, FastVector<S>* proj) {
  // Unlike MatrixProduct, which returns early on an empty batch, a column needs at least one frame
  // and the check ends the program otherwise.
  CHECK_GT(activations.NumBlocks(), 0);
  proj->Resize(activations.NumBlocks());
  // The weight stride is 0 because there is no second unit to step to. The output stride is
  // sizeof(S), which shows that strides count bytes: successive frames land in adjacent vector
  // elements, for int32 sums 4 bytes apart.
  Product(activations.data(), activations.block_stride(),
          activations.NumBlocks(), row.data(), 0, 1, row.Size(), bias,
          proj->mutable_data(), sizeof(S));
}

// activations[f][j] = fn(sums[f][j]).
template <typename S, typename A, typename Fn>
void Map(const FastMatrix<S>& sums, FastMatrix<A>* activations, Fn fn) {
  CHECK_NOTNULL(activations);
  // The output takes the shape of the sums, so callers need not size it and its former contents
  // are lost.
  activations->Resize(sums.NumBlocks(), sums.BlockSize());
  for (int64_t f = 0; f < sums.NumBlocks(); ++f) {
    // Block pointers are fetched again for each frame, since blocks may lie further apart than
    // their BlockSize and one running pointer would walk into the padding.
    const S* in = sums.Block(f);
    A* out = activations->MutableBlock(f);
    for (int64_t j = 0; j < sums.BlockSize(); ++j) out[j] = fn(in[j]);
  }
}

// Checks and resizes the activations, then stops: the operation is missing.
template <typename S, typename A>
void MapNotImplemented(const FastMatrix<S>& sums, FastMatrix<A>* activations,
                       const char* text) {
  CHECK_NOTNULL(activations);
  activations->Resize(sums.NumBlocks(), sums.BlockSize());
  LOG(FATAL) << text;
}

// output[i] = fn(col[i]); output already has one element per frame.
template <typename S, typename Fn>
void MapColumn(const FastVector<S>& col, std::vector<float>* output, Fn fn) {
  // The output is not resized here, in contrast to Map: the caller must have given it exactly one
  // element per frame, or the check ends the program.
  CHECK_EQ(col.Size(), output->size());
  for (int64_t i = 0; i < col.Size(); ++i) (*output)[i] = fn(col[i]);
}

template <typename S>
void ColumnNotImplemented(const FastVector<S>& col, std::vector<float>* output,
                          const char* text) {
  CHECK_EQ(col.Size(), output->size());
  LOG(FATAL) << text;
}

// Hands out the raw int32 sums with no scale or activation applied. assign replaces the old
// contents and sets the size, so the output may arrive empty or with any length.
void CopyIntColumn(const FastVector<int32_t>& col,
                   std::vector<int32_t>* output) {
  output->assign(col.data(), col.data() + col.Size());
}

// The checks every converting copy into a concatenation makes.
template <typename A, typename X>
void CheckFits(const FastMatrix<A>& matrix, int col_start,
               const FastMatrix<X>* big_matrix) {
  // Both matrices must cover the same frames, since rows are paired by index. For the width, a
  // matrix of 32 columns placed at column 40 needs an output of at least 72 columns; the output is
  // not grown to fit.
  CHECK_EQ(matrix.NumBlocks(), big_matrix->NumBlocks());
  CHECK_LE(col_start + matrix.BlockSize(), big_matrix->BlockSize())
      << "Matrix too big to start at " << col_start << ": "
      << " matrix: " << matrix.BlockSize()
      << " into output: " << big_matrix->BlockSize();
}

// big[f][col_start + i] = fn(matrix[f][i]).
template <typename A, typename X, typename Fn>
void ConvertAtColumn(const FastMatrix<A>& matrix, int col_start,
                     FastMatrix<X>* big_matrix, Fn fn) {
  CheckFits(matrix, col_start, big_matrix);
  for (int64_t f = 0; f < matrix.NumBlocks(); ++f) {
    const A* in = matrix.Block(f);
    // col_start counts elements, not bytes. Only columns col_start to col_start + BlockSize() - 1
    // are written, so several layers can be placed side by side in one output by successive calls.
    X* out = big_matrix->MutableBlock(f) + col_start;
    for (int64_t i = 0; i < matrix.BlockSize(); ++i) out[i] = fn(in[i]);
  }
}

// v truncated toward zero and saturated to int16; a NaN gives 0.
int16_t TruncateToInt16(float v) {
  // A NaN is the one value that differs from itself. It has to leave here because it would fail
  // both limit tests below and reach an undefined conversion.
  if (!(v == v)) return 0;
  // Both limits are exactly representable as float, so the comparisons are exact. Between them the
  // fraction is dropped, not rounded as in Q8: 2.9 gives 2 and -2.9 gives -2.
  if (v >= 32767.0f) return std::numeric_limits<int16_t>::max();
  if (v <= -32768.0f) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(static_cast<int32_t>(v));
}

}  // namespace

// --- Products shared by the four cores ---------------------------------------

template <typename W>
void SlowMatrixCoreBase<W>::MultiplyFirstLayer(const Input& input,
                                               const FirstLayerWeights& weights,
                                               const FirstLayerBias& bias,
                                               FirstLayerSums* sums) const {
  // The types that W supplies decide which Product overload is used, so this same body serves
  // float and integer first layers.
  MatrixProduct(input, weights, bias, sums);
}

template <typename W>
void SlowMatrixCoreBase<W>::MultiplyHiddenLayer(const Activations& input,
                                                const Weights& weights,
                                                const Bias& bias,
                                                Sums* sums) const {
  MatrixProduct(input, weights, bias, sums);
}

// Produces the sums of a single first-layer unit. bias must point to the entry for the same unit
// as row, because nothing here can check that the two belong together.
template <typename W>
void SlowMatrixCoreBase<W>::MultiplyFirstLayerColumn(
    const Input& activations, const FirstLayerRow& row,
    const typename W::FirstLayerBiasType* bias, FirstLayerColumn* proj) const {
  CHECK_NOTNULL(proj);
  ColumnProduct(activations, row, bias, proj);
}

template <typename W>
void SlowMatrixCoreBase<W>::MultiplyHiddenColumn(
    const Activations& activations, const Row& row,
    const typename W::BiasType* bias, Column* proj) const {
  ColumnProduct(activations, row, bias, proj);
}

// The member templates are defined in this source file, so other translation units link against
// these explicit instantiations. Another weight set needs a line here as well as a Product
// overload for its types.
template class SlowMatrixCoreBase<NNFloatWeights>;
template class SlowMatrixCoreBase<NNUnsignedIntWeights>;
template class SlowMatrixCoreBase<NNSignedIntWeights>;
template class SlowMatrixCoreBase<NNFixedPointSignedIntWeights>;

// --- Float --------------------------------------------------------------------

void SlowFloatMatrixCore::MultiplyHiddenLayer(const Activations& input,
                                              const Weights& weights,
                                              const Bias& bias,
                                              Sums* sums) const {
  // In the float core the first and hidden layers share their element types, so the hidden product
  // can reuse the first-layer one directly.
  MultiplyFirstLayer(input, weights, bias, sums);
}
void SlowFloatMatrixCore::MultiplyHiddenColumn(const Activations& activations,
                                               const Row& row,
                                               const float* bias,
                                               Column* proj) const {
  MultiplyFirstLayerColumn(activations, row, bias, proj);
}

// No scale is read here, unlike in the integer cores: float activations already have the type of
// the input they are placed into.
void SlowFloatMatrixCore::CopyDequantizedAtColumn(int source_layer,
                                                  const Activations& matrix,
                                                  int col_start,
                                                  Input* big_matrix) const {
  CopyInputAtColumn(source_layer, matrix, col_start, big_matrix);
}

// Results lie between 0 and 1, hence the factor 1.0f. The layer number is left unnamed because the
// float core has no scales to look up.
void SlowFloatMatrixCore::ComputeFirstLayerSigmoid(const FirstLayerSums& sums,
                                                   int, Activations* a) const {
  Map(sums, a, [](float x) { return Sigmoid(1.0f, x); });
}
void SlowFloatMatrixCore::ComputeFirstLayerTanH(const FirstLayerSums& sums,
                                                int, Activations* a) const {
  Map(sums, a, TanH);
}
void SlowFloatMatrixCore::ComputeFirstLayerRectifiedLinear(
    const FirstLayerSums& sums, int, Activations* a) const {
  Map(sums, a, RectifiedLinear);
}
void SlowFloatMatrixCore::ComputeFirstLayerSoftPlus(const FirstLayerSums& sums,
                                                    int, Activations* a) const {
  Map(sums, a, SoftPlus);
}
void SlowFloatMatrixCore::ComputeFirstLayerLinear(const FirstLayerSums& sums,
                                                  int,
                                                  Activations* activations) const {
  // The linear activation is the identity, so the sums are copied as a whole and not run through
  // Map. The null check is repeated here because Map would otherwise have made it.
  CHECK_NOTNULL(activations);
  activations->CopyFrom(sums);
}
// Hidden operations forward to the first-layer ones, so a change to a first-layer formula in this
// core changes the hidden layers too.
void SlowFloatMatrixCore::ComputeSigmoid(const Sums& sums, int layer,
                                         Activations* a) const {
  ComputeFirstLayerSigmoid(sums, layer, a);
}
void SlowFloatMatrixCore::ComputeTanH(const Sums& sums, int layer,
                                      Activations* a) const {
  ComputeFirstLayerTanH(sums, layer, a);
}
void SlowFloatMatrixCore::ComputeRectifiedLinear(const Sums& sums, int layer,
                                                 Activations* a) const {
  ComputeFirstLayerRectifiedLinear(sums, layer, a);
}
void SlowFloatMatrixCore::ComputeSoftPlus(const Sums& sums, int layer,
                                          Activations* a) const {
  ComputeFirstLayerSoftPlus(sums, layer, a);
}
void SlowFloatMatrixCore::ComputeLinear(const Sums& sums, int layer,
                                        Activations* a) const {
  ComputeFirstLayerLinear(sums, layer, a);
}

void SlowFloatMatrixCore::ComputeFirstLayerColumnSigmoid(
    const FirstLayerColumn& col, int, std::vector<float>* output) const {
  MapColumn(col, output, [](float x) { return Sigmoid(1.0f, x); });
}
void SlowFloatMatrixCore::ComputeFirstLayerColumnTanH(
    const FirstLayerColumn& col, int, std::vector<float>* output) const {
  MapColumn(col, output, TanH);
}
void SlowFloatMatrixCore::ComputeFirstLayerColumnRectifiedLinear(
    const FirstLayerColumn& col, int, std::vector<float>* output) const {
  MapColumn(col, output, RectifiedLinear);
}
void SlowFloatMatrixCore::ComputeFirstLayerColumnSoftPlus(
    const FirstLayerColumn& col, int, std::vector<float>* output) const {
  MapColumn(col, output, SoftPlus);
}
void SlowFloatMatrixCore::ComputeFirstLayerColumnLinear(
    const FirstLayerColumn& col, int, std::vector<float>* output) const {
  // An identity function is passed so that the size check in MapColumn still applies: the output
  // must already have one element per frame, as for the other float column operations.
  MapColumn(col, output, [](float x) { return x; });
}
void SlowFloatMatrixCore::ComputeColumnSigmoid(const Column& col, int layer,
                                               std::vector<float>* out) const {
  ComputeFirstLayerColumnSigmoid(col, layer, out);
}
void SlowFloatMatrixCore::ComputeColumnTanH(const Column& col, int layer,
                                            std::vector<float>* out) const {
  ComputeFirstLayerColumnTanH(col, layer, out);
}
void SlowFloatMatrixCore::ComputeColumnRectifiedLinear(
    const Column& col, int layer, std::vector<float>* out) const {
  ComputeFirstLayerColumnRectifiedLinear(col, layer, out);
}
void SlowFloatMatrixCore::ComputeColumnSoftPlus(const Column& col, int layer,
                                                std::vector<float>* out) const {
  ComputeFirstLayerColumnSoftPlus(col, layer, out);
}
void SlowFloatMatrixCore::ComputeColumnLinear(const Column& col, int layer,
                                              std::vector<float>* out) const {
  ComputeFirstLayerColumnLinear(col, layer, out);
}

// --- Unsigned and signed int -------------------------------------------------
// The two differ only in the quantizer of the activations and in the first
// layer's rectified linear; both are written once, on the quantizer Q.

#define VESKO_INT_CORE_OPERATIONS(Core, Q, FirstLayerReluExpr)                   \
  void Core::CopyDequantizedAtColumn(int source_layer,                          \
                                     const Activations& matrix, int col_start,  \
                                     Input* big_matrix) const {                 \
    const float c = char_scale(source_layer);                                   \
    ConvertAtColumn(matrix, col_start, big_matrix,                              \
                    [c](auto a) { return c * static_cast<float>(a); });         \
  }                                                                             \
  void Core::ComputeFirstLayerSigmoid(const FirstLayerSums& sums, int layer,    \
                                      Activations* a) const {                   \
    const float c = char_scale(layer);                                          \
    Map(sums, a, [c](float x) { return Q(Sigmoid(c, x)); });                    \
  }                                                                             \
  void Core::ComputeFirstLayerTanH(const FirstLayerSums& sums, int,             \
                                   Activations* a) const {                      \
    MapNotImplemented(sums, a, "Not implemented.");                             \
  }                                                                             \
  void Core::ComputeFirstLayerRectifiedLinear(const FirstLayerSums& sums,       \
                                              int layer, Activations* a) const { \
    const float c = char_scale(layer);                                          \
    Map(sums, a, [c](float x) { return FirstLayerReluExpr; });                  \
  }                                                                             \
  void Core::ComputeFirstLayerSoftPlus(const FirstLayerSums& sums, int layer,   \
                                       Activations* a) const {                  \
    const float c = char_scale(layer);                                          \
    Map(sums, a, [c](float x) { return Q(c * SoftPlus(x)); });                  \
  }                                                                             \
  void Core::ComputeFirstLayerLinear(const FirstLayerSums& sums, int layer,     \
                                     Activations* a) const {                    \
    const float c = char_scale(layer);                                          \
    Map(sums, a, [c](float x) { return Q(c * x); });                            \
  }                                                                             \
  void Core::ComputeSigmoid(const Sums& sums, int layer, Activations* a)        \
      const {                                                                   \
    const float s = int_scale(layer), c = char_scale(layer);                    \
    Map(sums, a, [s, c](int32_t v) {                                            \
      return Q(Sigmoid(c, s * static_cast<float>(v)));                          \
    });                                                                         \
  }                                                                             \
  void Core::ComputeTanH(const Sums& sums, int layer, Activations* a) const {    \
    const float s = int_scale(layer), c = char_scale(layer);                    \
    Map(sums, a, [s, c](int32_t v) {                                            \
      return Q(static_cast<float>(                                              \
          static_cast<double>(c) *                                              \
          std::tanh(static_cast<double>(s * static_cast<float>(v)))));          \
    });                                                                         \
  }                                                                             \
  void Core::ComputeRectifiedLinear(const Sums& sums, int layer,                \
                                    Activations* a) const {                     \
    const float sc = int_scale(layer) * char_scale(layer);                      \
    Map(sums, a, [sc](int32_t v) {                                              \
      return v <= 0 ? decltype(Q(0.0f))(0) : Q(sc * static_cast<float>(v));    \
    });                                                                         \
  }                                                                             \
  void Core::ComputeSoftPlus(const Sums& sums, int layer, Activations* a)       \
      const {                                                                   \
    const float s = int_scale(layer), c = char_scale(layer);                    \
    Map(sums, a, [s, c](int32_t v) {                                            \
      return Q(c * SoftPlus(s * static_cast<float>(v)));                        \
    });                                                                         \
  }                                                                             \
  void Core::ComputeLinear(const Sums& sums, int layer, Activations* a) const { \
    const float sc = int_scale(layer) * char_scale(layer);                      \
    Map(sums, a, [sc](int32_t v) { return Q(sc * static_cast<float>(v)); });    \
  }                                                                             \
  void Core::ComputeFirstLayerColumnSigmoid(                                    \
      const FirstLayerColumn& col, int, std::vector<float>* output) const {     \
    MapColumn(col, output, [](float x) { return Sigmoid(1.0f, x); });           \
  }                                                                             \
  void Core::ComputeFirstLayerColumnTanH(const FirstLayerColumn& col, int,      \
                                         std::vector<float>* output) const {    \
    MapColumn(col, output, TanH);                                               \
  }                                                                             \
  void Core::ComputeFirstLayerColumnRectifiedLinear(                            \
      const FirstLayerColumn& col, int, std::vector<float>* output) const {     \
    MapColumn(col, output, RectifiedLinear);                                    \
  }                                                                             \
  void Core::ComputeFirstLayerColumnSoftPlus(                                   \
      const FirstLayerColumn& col, int, std::vector<float>* output) const {     \
    MapColumn(col, output, SoftPlus);                                           \
  }                                                                             \
  void Core::ComputeFirstLayerColumnLinear(                                     \
      const FirstLayerColumn& col, int, std::vector<float>* output) const {     \
    CHECK_NOTNULL(output);                                                      \
    output->assign(col.data(), col.data() + col.Size());                        \
  }                                                                             \
  void Core::ComputeColumnSigmoid(const Column& col, int,                       \
                                  std::vector<float>* output) const {           \
    ColumnNotImplemented(col, output, "Not implemented.");                      \
  }                                                                             \
  void Core::ComputeColumnTanH(const Column& col, int layer,                    \
                               std::vector<float>* output) const {              \
    const float s = int_scale(layer);                                           \
    MapColumn(col, output,                                                      \
              [s](int32_t v) { return TanH(s * static_cast<float>(v)); });      \
  }                                                                             \
  void Core::ComputeColumnRectifiedLinear(const Column& col, int layer,         \
                                          std::vector<float>* output) const {   \
    const float s = int_scale(layer);                                           \
    MapColumn(col, output, [s](int32_t v) {                                     \
      return RectifiedLinear(s * static_cast<float>(v));                        \
    });                                                                         \
  }                                                                             \
  void Core::ComputeColumnSoftPlus(const Column& col, int layer,                \
                                   std::vector<float>* output) const {          \
    const float s = int_scale(layer);                                           \
    MapColumn(col, output,                                                      \
              [s](int32_t v) { return SoftPlus(s * static_cast<float>(v)); });  \
  }                                                                             \
  void Core::ComputeColumnLinear(const Column& col, int layer,                  \
                                 std::vector<float>* output) const {            \
    const float s = int_scale(layer);                                           \
    MapColumn(col, output, [s](int32_t v) { return s * static_cast<float>(v); }); \
  }                                                                             \
  void Core::ComputeIntHLinear(const Column& col, int,                          \
                               std::vector<int32_t>* output) const {            \
    CopyIntColumn(col, output);                                                 \
  }

// Hidden sums are first scaled to s * v, put through the activation, multiplied by c and quantized
// by Q. With s = 0.01, c = 100 and v = 50, the linear result is 50. First-layer sums are used
// without int_scale. The unsigned core needs no sign test in its first-layer rectified linear
// because QU8 turns negatives into 0; Q8 keeps them, so the signed core tests x <= 0 itself.
// Column results are floats and use no char_scale. First-layer tanh and hidden column sigmoid end
// the program.
VESKO_INT_CORE_OPERATIONS(SlowUnsignedIntMatrixCore, QU8, QU8(c * x))
VESKO_INT_CORE_OPERATIONS(SlowSignedIntMatrixCore, Q8,
                          x <= 0 ? int8_t{0} : Q8(c * x))

#undef VESKO_INT_CORE_OPERATIONS

// --- Fixed point --------------------------------------------------------------
// First-layer sums are int32 like the hidden ones, so every first-layer
// operation is its hidden counterpart.

void SlowFixedPointSignedIntMatrixCore::CopyDequantizedAtColumn(
    int source_layer, const Activations& matrix, int col_start,
    Input* big_matrix) const {
  // The scale is that of the layer the activations came from, not of the layer that will read the
  // combined input.
  const float c = char_scale(source_layer);
  ConvertAtColumn(matrix, col_start, big_matrix, [c](int8_t a) {
    // The int16 input is truncated, not rounded like activations: with c = 1.5, an activation of 3
    // gives 4.5 and is stored as 4. Out-of-range products saturate.
    return TruncateToInt16(c * static_cast<float>(a));
  });
}

void SlowFixedPointSignedIntMatrixCore::ComputeSigmoid(const Sums& sums,
                                                       int layer,
                                                       Activations* a) const {
  const float s = int_scale(layer), c = char_scale(layer);
  // s acts inside the sigmoid and c outside it, so the two cannot be merged into one factor. A sum
  // of 0 gives c / 2, for example 50 when c is 100.
  Map(sums, a, [s, c](int32_t v) {
    return Q8(Sigmoid(c, s * static_cast<float>(v)));
  });
}
void SlowFixedPointSignedIntMatrixCore::ComputeTanH(const Sums& sums, int,
                                                    Activations* a) const {
  // Calling this ends the program, and the first-layer tanh forwards here, so a fixed-point
  // network cannot use tanh activations.
  MapNotImplemented(sums, a, "Not implemented");
}
void SlowFixedPointSignedIntMatrixCore::ComputeRectifiedLinear(
    const Sums& sums, int layer, Activations* a) const {
  // Scaling commutes with rectification for positive scales, so both scales are multiplied once
  // before the loop. With a product of 0.5, a sum of 7 gives 3.5 and is stored as 4, while -7
  // gives 0.
  const float sc = int_scale(layer) * char_scale(layer);
  Map(sums, a, [sc](int32_t v) {
    // The test on the integer sum is needed because Q8 alone would keep negative values.
    return v <= 0 ? int8_t{0} : Q8(sc * static_cast<float>(v));
  });
}
void SlowFixedPointSignedIntMatrixCore::ComputeSoftPlus(const Sums& sums,
                                                        int layer,
                                                        Activations* a) const {
  const float s = int_scale(layer), c = char_scale(layer);
  // The function is not linear, so the sum is brought to real units before SoftPlus and only its
  // result is multiplied by c. Large results saturate at 127.
  Map(sums, a, [s, c](int32_t v) {
    return Q8(c * SoftPlus(s * static_cast<float>(v)));
  });
}
void SlowFixedPointSignedIntMatrixCore::ComputeLinear(const Sums& sums,
                                                      int layer,
                                                      Activations* a) const {
  const float sc = int_scale(layer) * char_scale(layer);
  // Negative sums survive here, unlike in the rectified form: with a combined scale of 0.5, a sum
  // of -7 gives -3.5 and is stored as -4.
  Map(sums, a, [sc](int32_t v) { return Q8(sc * static_cast<float>(v)); });
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerSigmoid(
    const FirstLayerSums& sums, int layer, Activations* a) const {
  // The layer number is passed on because the hidden version looks up both scales with it. The
  // float sums of the other integer cores need no int_scale at this point, but these int32 sums
  // do.
  ComputeSigmoid(sums, layer, a);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerTanH(
    const FirstLayerSums& sums, int layer, Activations* a) const {
  ComputeTanH(sums, layer, a);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerRectifiedLinear(
    const FirstLayerSums& sums, int layer, Activations* a) const {
  ComputeRectifiedLinear(sums, layer, a);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerSoftPlus(
    const FirstLayerSums& sums, int layer, Activations* a) const {
  ComputeSoftPlus(sums, layer, a);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerLinear(
    const FirstLayerSums& sums, int layer, Activations* a) const {
  ComputeLinear(sums, layer, a);
}

void SlowFixedPointSignedIntMatrixCore::ComputeColumnSigmoid(
    const Column& col, int, std::vector<float>* output) const {
  // The size check runs first, so a wrongly sized output is reported as such before the message
  // about the missing operation.
  ColumnNotImplemented(col, output, "Not implemented.");
}
void SlowFixedPointSignedIntMatrixCore::ComputeColumnTanH(
    const Column& col, int, std::vector<float>* output) const {
  ColumnNotImplemented(col, output, "Not implemented");
}
void SlowFixedPointSignedIntMatrixCore::ComputeColumnRectifiedLinear(
    const Column& col, int layer, std::vector<float>* output) const {
  // Column results are real-valued floats, so only int_scale is applied and nothing is rounded or
  // saturated: with s = 0.01, a sum of 250 gives 2.5, and -250 gives 0.
  const float s = int_scale(layer);
  MapColumn(col, output, [s](int32_t v) {
    return RectifiedLinear(s * static_cast<float>(v));
  });
}
void SlowFixedPointSignedIntMatrixCore::ComputeColumnSoftPlus(
    const Column& col, int layer, std::vector<float>* output) const {
  const float s = int_scale(layer);
  // The output must be sized by the caller beforehand, since MapColumn checks its length and does
  // not change it.
  MapColumn(col, output,
            [s](int32_t v) { return SoftPlus(s * static_cast<float>(v)); });
}
void SlowFixedPointSignedIntMatrixCore::ComputeColumnLinear(
    const Column& col, int layer, std::vector<float>* output) const {
  const float s = int_scale(layer);
  // Negative sums keep their sign, and int32 values beyond 24 significant bits may lose their
  // lowest bits when converted to float. Callers that need the exact sums use ComputeIntHLinear.
  MapColumn(col, output, [s](int32_t v) { return s * static_cast<float>(v); });
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumnSigmoid(
    const FirstLayerColumn& col, int layer, std::vector<float>* out) const {
  // Ends the program through the hidden version, as does the tanh column below; the rectified
  // linear, soft-plus and linear columns do return results.
  ComputeColumnSigmoid(col, layer, out);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumnTanH(
    const FirstLayerColumn& col, int layer, std::vector<float>* out) const {
  ComputeColumnTanH(col, layer, out);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumnRectifiedLinear(
    const FirstLayerColumn& col, int layer, std::vector<float>* out) const {
  ComputeColumnRectifiedLinear(col, layer, out);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumnSoftPlus(
    const FirstLayerColumn& col, int layer, std::vector<float>* out) const {
  ComputeColumnSoftPlus(col, layer, out);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumnLinear(
    const FirstLayerColumn& col, int layer, std::vector<float>* out) const {
  ComputeColumnLinear(col, layer, out);
}
void SlowFixedPointSignedIntMatrixCore::ComputeIntHLinear(
    const Column& col, int, std::vector<int32_t>* output) const {
  // The layer number is ignored because no scale is applied. A caller that wants real units has to
  // multiply by the int_scale of that layer itself.
  CopyIntColumn(col, output);
}
void SlowFixedPointSignedIntMatrixCore::ComputeFirstLayerColumn(
    const Input&, int, int, std::vector<float>*) const {
  // All arguments are ignored and the program ends, so first-layer columns in this core have to be
  // computed with MultiplyFirstLayerColumn followed by one of the column activations.
  LOG(FATAL) << "Not implemented.";
}

// --- Factories ------------------------------------------------------------------

class SlowFloatMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNFloatWeights>> {
 public:
  // Each call allocates a new core and returns it as a raw pointer, so ownership passes to the
  // caller.
  MatrixCore<NNFloatWeights>* Create() override {
    return new SlowFloatMatrixCore;
  }
};
// Registration makes the core available by name at run time. The backoff factory further down asks
// for "SlowFloatMatrixCore", so renaming this class means checking that string as well.
REGISTER_CLASS(SlowFloatMatrixCoreRegisterFactory);

class SlowUnsignedIntMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNUnsignedIntWeights>> {
 public:
  MatrixCore<NNUnsignedIntWeights>* Create() override {
    return new SlowUnsignedIntMatrixCore;
  }
};
// The factory base is tied to the weight type, so this core is offered among the unsigned cores
// only and cannot be requested where another weight type is expected.
REGISTER_CLASS(SlowUnsignedIntMatrixCoreRegisterFactory);

class SlowSignedIntMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNSignedIntWeights>> {
 public:
  MatrixCore<NNSignedIntWeights>* Create() override {
    return new SlowSignedIntMatrixCore;
  }
};
// The signed backoff factory below obtains its core through this registration and not by naming
// the class, so removing it would leave that factory without a target.
REGISTER_CLASS(SlowSignedIntMatrixCoreRegisterFactory);

class SlowFixedPointSignedIntMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNFixedPointSignedIntWeights>> {
 public:
  // The return type is the abstract MatrixCore for these weights, so users of the factory depend
  // on the interface and not on this implementation.
  MatrixCore<NNFixedPointSignedIntWeights>* Create() override {
    return new SlowFixedPointSignedIntMatrixCore;
  }
};
REGISTER_CLASS(SlowFixedPointSignedIntMatrixCoreRegisterFactory);

// There are no NEON cores on this platform: these names give the slow cores.
class NeonWithSlowBackoffFloatMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNFloatWeights>> {
 public:
  MatrixCore<NNFloatWeights>* Create() override {
    // The lookup happens when Create is called, not during static initialization, so the order in
    // which the factories register does not matter.
    return MatrixCoreFactory<MatrixCore<NNFloatWeights>>::Instantiate(
        "SlowFloatMatrixCore");
  }
};
REGISTER_CLASS(NeonWithSlowBackoffFloatMatrixCoreRegisterFactory);

class NeonWithSlowBackoffSignedIntMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNSignedIntWeights>> {
 public:
  MatrixCore<NNSignedIntWeights>* Create() override {
    // The name is a plain string that the compiler cannot check, so a mismatch with the registered
    // name shows up only when a core is requested at run time.
    return MatrixCoreFactory<MatrixCore<NNSignedIntWeights>>::Instantiate(
        "SlowSignedIntMatrixCore");
  }
};
// Only the float and signed int cores get such an alias here; the unsigned and fixed-point cores
// are registered under their slow names alone.
REGISTER_CLASS(NeonWithSlowBackoffSignedIntMatrixCoreRegisterFactory);

}  // namespace vesko
