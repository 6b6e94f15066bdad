// The four matrix cores, one per weight-type tag, and the element functions
// they share. Products run through the kernels of matrix_kernels.h (scalar or
// AVX2/FMA, with identical results); everything else is a plain loop.
//
// For layer k with s = int_scale(k) and c = char_scale(k): a hidden unit's
// real pre-activation (and a fixed-point first layer unit's) is s × its int32
// sum; a stored 8-bit activation is the real activation × c, rounded half away
// from zero and saturated; float column outputs are not multiplied by c.
//
// What a core cannot compute is fatal when it is asked for (for example TANH
// in an integer core's first layer); a net's loader must refuse such nets
// first.
#ifndef SPEECH_VESKO3_DNN_SLOW_MATRIX_CORES_H_
#define SPEECH_VESKO3_DNN_SLOW_MATRIX_CORES_H_

#include <cstdint>
#include <vector>

#include "speech/vesko3/dnn/matrix_core.h"

namespace vesko {

namespace slow_core {

// Rounding half away from zero, saturating (a NaN gives 0 for QU8).
int8_t Q8(float v);
uint8_t QU8(float v);
// m ÷ float(exp(double(−x)) + 1.0).
float Sigmoid(float m, float x);
// float(tanh(double(x))).
float TanH(float x);
float RectifiedLinear(float x);
// log1pf(expf(x)) up to 30, x above.
float SoftPlus(float x);

}  // namespace slow_core

// The products and copies shared by the four cores.
template <typename W>
class SlowMatrixCoreBase : public MatrixCore<W> {
 public:
  using Base = MatrixCore<W>;
  using typename Base::Activations;
  using typename Base::Bias;
  using typename Base::Column;
  using typename Base::FirstLayerBias;
  using typename Base::FirstLayerColumn;
  using typename Base::FirstLayerRow;
  using typename Base::FirstLayerSums;
  using typename Base::FirstLayerWeights;
  using typename Base::Input;
  using typename Base::Row;
  using typename Base::Sums;
  using typename Base::Weights;

  void MultiplyFirstLayer(const Input& input, const FirstLayerWeights& weights,
                          const FirstLayerBias& bias,
                          FirstLayerSums* sums) const override;
  void MultiplyHiddenLayer(const Activations& input, const Weights& weights,
                           const Bias& bias, Sums* sums) const override;
  void MultiplyFirstLayerColumn(const Input& activations,
                                const FirstLayerRow& row,
                                const typename W::FirstLayerBiasType* bias,
                                FirstLayerColumn* proj) const override;
  void MultiplyHiddenColumn(const Activations& activations, const Row& row,
                            const typename W::BiasType* bias,
                            Column* proj) const override;
};

#define VESKO_SLOW_CORE_OPERATIONS                                            \
  void CopyDequantizedAtColumn(int source_layer, const Activations& matrix,   \
                               int col_start, Input* big_matrix)              \
      const override;                                                         \
  void ComputeFirstLayerSigmoid(const FirstLayerSums& sums, int layer,        \
                                Activations* activations) const override;     \
  void ComputeSigmoid(const Sums& sums, int layer, Activations* activations)   \
      const override;                                                         \
  void ComputeFirstLayerTanH(const FirstLayerSums& sums, int layer,           \
                             Activations* activations) const override;        \
  void ComputeTanH(const Sums& sums, int layer, Activations* activations)      \
      const override;                                                         \
  void ComputeFirstLayerRectifiedLinear(const FirstLayerSums& sums, int layer, \
                                        Activations* activations)             \
      const override;                                                         \
  void ComputeRectifiedLinear(const Sums& sums, int layer,                    \
                              Activations* activations) const override;       \
  void ComputeFirstLayerSoftPlus(const FirstLayerSums& sums, int layer,       \
                                 Activations* activations) const override;    \
  void ComputeSoftPlus(const Sums& sums, int layer, Activations* activations) \
      const override;                                                         \
  void ComputeFirstLayerLinear(const FirstLayerSums& sums, int layer,         \
                               Activations* activations) const override;      \
  void ComputeLinear(const Sums& sums, int layer, Activations* activations)   \
      const override;                                                         \
  void ComputeFirstLayerColumnSigmoid(const FirstLayerColumn& col, int layer, \
                                      std::vector<float>* output)             \
      const override;                                                         \
  void ComputeColumnSigmoid(const Column& col, int layer,                     \
                            std::vector<float>* output) const override;       \
  void ComputeFirstLayerColumnTanH(const FirstLayerColumn& col, int layer,    \
                                   std::vector<float>* output) const override; \
  void ComputeColumnTanH(const Column& col, int layer,                        \
                         std::vector<float>* output) const override;          \
  void ComputeFirstLayerColumnRectifiedLinear(                                \
      const FirstLayerColumn& col, int layer, std::vector<float>* output)     \
      const override;                                                         \
  void ComputeColumnRectifiedLinear(const Column& col, int layer,             \
                                    std::vector<float>* output)               \
      const override;                                                         \
  void ComputeFirstLayerColumnSoftPlus(const FirstLayerColumn& col, int layer, \
                                       std::vector<float>* output)            \
      const override;                                                         \
  void ComputeColumnSoftPlus(const Column& col, int layer,                    \
                             std::vector<float>* output) const override;      \
  void ComputeFirstLayerColumnLinear(const FirstLayerColumn& col, int layer,  \
                                     std::vector<float>* output)              \
      const override;                                                         \
  void ComputeColumnLinear(const Column& col, int layer,                      \
                           std::vector<float>* output) const override;

class SlowFloatMatrixCore : public SlowMatrixCoreBase<NNFloatWeights> {
 public:
  VESKO_SLOW_CORE_OPERATIONS
  // The first-layer product itself.
  void MultiplyHiddenLayer(const Activations& input, const Weights& weights,
                           const Bias& bias, Sums* sums) const override;
  void MultiplyHiddenColumn(const Activations& activations, const Row& row,
                            const float* bias, Column* proj) const override;
};

class SlowUnsignedIntMatrixCore
    : public SlowMatrixCoreBase<NNUnsignedIntWeights> {
 public:
  VESKO_SLOW_CORE_OPERATIONS
  // A copy of the int32 sums.
  void ComputeIntHLinear(const Column& col, int layer,
                         std::vector<int32_t>* output) const override;
};

class SlowSignedIntMatrixCore : public SlowMatrixCoreBase<NNSignedIntWeights> {
 public:
  VESKO_SLOW_CORE_OPERATIONS
  void ComputeIntHLinear(const Column& col, int layer,
                         std::vector<int32_t>* output) const override;
};

class SlowFixedPointSignedIntMatrixCore
    : public SlowMatrixCoreBase<NNFixedPointSignedIntWeights> {
 public:
  VESKO_SLOW_CORE_OPERATIONS
  void ComputeIntHLinear(const Column& col, int layer,
                         std::vector<int32_t>* output) const override;
  // Fatal "Not implemented.".
  void ComputeFirstLayerColumn(const Input& input, int layer, int unit,
                               std::vector<float>* out) const override;
};

#undef VESKO_SLOW_CORE_OPERATIONS

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_SLOW_MATRIX_CORES_H_
