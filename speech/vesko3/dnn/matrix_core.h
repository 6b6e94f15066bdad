// vesko::MatrixCore: the arithmetic of a feed-forward net, over views of the
// weights in its model file; and vesko::MatrixCoreFactory, which creates a
// core by name through the object registry.
//
// A core is a class template on a weight-type tag, which fixes the element
// types (below). The net owns one core: it creates it by name, calls Init
// once with the topology and the weight area, and then only calls the compute
// operations, from any number of threads at once (they write only to the
// outputs the caller passes). The core never owns weight bytes: the weight
// area, and the topology, must outlive it. Nothing writes through the weight
// views.
//
// A first layer is a layer that reads the input layer without delay
// (NeuralNetTopology::IsConnectedToSource); every other layer but the input
// layer is a hidden layer. Batch matrices have one block per frame, weight
// matrices one block per output unit.
//
// Weight area: for every layer k ≥ 1 in order, a weight block of
// output_dimension rows, each row the input_dimension weights of one unit
// padded to a multiple of aligned_size bytes, then a bias block of
// output_dimension 4-byte values padded the same way.
#ifndef SPEECH_VESKO3_DNN_MATRIX_CORE_H_
#define SPEECH_VESKO3_DNN_MATRIX_CORE_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/object.h"
#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_topology.h"
#include "util/math/fastmatrix/fast_matrix.h"
#include "util/math/fastmatrix/fast_vector.h"

namespace vesko {

// Weight-type tags. Input: the input of a first layer (and of a layer's
// concatenated sources); FirstLayer*: a first layer's weights, bias and sums;
// Weight, Bias, Sum: a hidden layer's; Activation: every layer's output.
struct NNFloatWeights {
  using InputType = float;
  using FirstLayerWeightType = float;
  using FirstLayerBiasType = float;
  using FirstLayerSumType = float;
  using WeightType = float;
  using BiasType = float;
  using SumType = float;
  using ActivationType = float;
  static constexpr NeuralNetConfig::StorageType kStorageType =
      NeuralNetConfig::FLOAT;
};

struct NNUnsignedIntWeights {
  using InputType = float;
  using FirstLayerWeightType = float;
  using FirstLayerBiasType = float;
  using FirstLayerSumType = float;
  using WeightType = int8_t;
  using BiasType = int32_t;
  using SumType = int32_t;
  using ActivationType = uint8_t;
  static constexpr NeuralNetConfig::StorageType kStorageType =
      NeuralNetConfig::UNSIGNED_INT;
};

struct NNSignedIntWeights {
  using InputType = float;
  using FirstLayerWeightType = float;
  using FirstLayerBiasType = float;
  using FirstLayerSumType = float;
  using WeightType = int8_t;
  using BiasType = int32_t;
  using SumType = int32_t;
  using ActivationType = int8_t;
  static constexpr NeuralNetConfig::StorageType kStorageType =
      NeuralNetConfig::SIGNED_INT;
};

struct NNFixedPointSignedIntWeights {
  using InputType = int16_t;
  using FirstLayerWeightType = int8_t;
  using FirstLayerBiasType = int32_t;
  using FirstLayerSumType = int32_t;
  using WeightType = int8_t;
  using BiasType = int32_t;
  using SumType = int32_t;
  using ActivationType = int8_t;
  static constexpr NeuralNetConfig::StorageType kStorageType =
      NeuralNetConfig::FIXED_POINT_SIGNED_INT;
};

template <typename W>
class MatrixCore {
 public:
  using Tag = W;
  using Input = util_math::FastMatrix<typename W::InputType>;
  using FirstLayerWeights = util_math::FastMatrix<typename W::FirstLayerWeightType>;
  using FirstLayerBias = util_math::FastVector<typename W::FirstLayerBiasType>;
  using FirstLayerSums = util_math::FastMatrix<typename W::FirstLayerSumType>;
  using FirstLayerColumn = util_math::FastVector<typename W::FirstLayerSumType>;
  using FirstLayerRow = util_math::FastVector<typename W::FirstLayerWeightType>;
  using Weights = util_math::FastMatrix<typename W::WeightType>;
  using Bias = util_math::FastVector<typename W::BiasType>;
  using Sums = util_math::FastMatrix<typename W::SumType>;
  using Column = util_math::FastVector<typename W::SumType>;
  using Row = util_math::FastVector<typename W::WeightType>;
  using Activations = util_math::FastMatrix<typename W::ActivationType>;

  MatrixCore() = default;
  MatrixCore(const MatrixCore&) = delete;
  MatrixCore& operator=(const MatrixCore&) = delete;
  virtual ~MatrixCore() = default;

  // Remembers the topology and makes the weight and bias views into the
  // length bytes at weights. INITIALIZATION_ERROR, before any view is made,
  // for an aligned_size below 1, an area shorter than the layers need, or
  // (integer storage types) scale lists without one entry per layer.
  virtual speech::Status Init(const NeuralNetTopology* topology,
                              const char* weights, int64_t length);

  // A whole layer: product, bias, non-linearity, into activations.
  virtual void ComputeFirstLayer(const Input& input, int layer,
                                 Activations* activations) const;
  virtual void ComputeHiddenLayer(const Activations& input, int layer,
                                  Activations* activations) const;
  // One unit of a layer for every frame.
  virtual void ComputeHiddenColumn(const Activations& input, int layer,
                                   int unit, std::vector<float>* out) const;
  virtual void ComputeHiddenIntColumn(const Activations& input, int layer,
                                      int unit,
                                      std::vector<int32_t>* out) const;
  virtual void ComputeFirstLayerColumn(const Input& input, int layer, int unit,
                                       std::vector<float>* out) const;
  // Fatal "Not implemented." in every core.
  virtual void ComputeFirstLayerIntColumn(const Input& input, int layer,
                                          int unit,
                                          std::vector<int32_t>* out) const;

  // Copy matrix into big_matrix from column col_start on, block by block.
  virtual void CopyInputAtColumn(int source_layer, const Input& matrix,
                                 int col_start, Input* big_matrix) const;
  // The same, converting activations of source_layer to the input type.
  virtual void CopyDequantizedAtColumn(int source_layer,
                                       const Activations& matrix,
                                       int col_start,
                                       Input* big_matrix) const = 0;
  virtual void CopyActivationsAtColumn(int source_layer,
                                       const Activations& matrix,
                                       int col_start,
                                       Activations* big_matrix) const;
  // Called once on the output layer's activations after a forward pass
  // through it; does nothing here.
  virtual void PostProcessOutput(Activations* activations) const;

  // Element-wise non-linearities of a layer's sums into activations (resized
  // to the sums' shape).
  virtual void ComputeFirstLayerSigmoid(const FirstLayerSums& sums, int layer,
                                        Activations* activations) const = 0;
  virtual void ComputeSigmoid(const Sums& sums, int layer,
                              Activations* activations) const = 0;
  virtual void ComputeFirstLayerTanH(const FirstLayerSums& sums, int layer,
                                     Activations* activations) const = 0;
  virtual void ComputeTanH(const Sums& sums, int layer,
                           Activations* activations) const = 0;
  virtual void ComputeFirstLayerRectifiedLinear(
      const FirstLayerSums& sums, int layer, Activations* activations) const = 0;
  virtual void ComputeRectifiedLinear(const Sums& sums, int layer,
                                      Activations* activations) const = 0;
  virtual void ComputeFirstLayerSoftPlus(const FirstLayerSums& sums, int layer,
                                         Activations* activations) const = 0;
  virtual void ComputeSoftPlus(const Sums& sums, int layer,
                               Activations* activations) const = 0;
  virtual void ComputeFirstLayerLinear(const FirstLayerSums& sums, int layer,
                                       Activations* activations) const = 0;
  virtual void ComputeLinear(const Sums& sums, int layer,
                             Activations* activations) const = 0;

  // Element-wise non-linearities of one unit's sums (one per frame).
  virtual void ComputeFirstLayerColumnSigmoid(
      const FirstLayerColumn& col, int layer,
      std::vector<float>* output) const = 0;
  virtual void ComputeColumnSigmoid(const Column& col, int layer,
                                    std::vector<float>* output) const = 0;
  virtual void ComputeIntHSigmoid(const Column& col, int layer,
                                  std::vector<int32_t>* output) const;
  virtual void ComputeFirstLayerColumnTanH(const FirstLayerColumn& col,
                                           int layer,
                                           std::vector<float>* output) const = 0;
  virtual void ComputeColumnTanH(const Column& col, int layer,
                                 std::vector<float>* output) const = 0;
  virtual void ComputeIntHTanH(const Column& col, int layer,
                               std::vector<int32_t>* output) const;
  virtual void ComputeFirstLayerColumnRectifiedLinear(
      const FirstLayerColumn& col, int layer,
      std::vector<float>* output) const = 0;
  virtual void ComputeColumnRectifiedLinear(
      const Column& col, int layer, std::vector<float>* output) const = 0;
  virtual void ComputeIntHRectifiedLinear(const Column& col, int layer,
                                          std::vector<int32_t>* output) const;
  virtual void ComputeFirstLayerColumnSoftPlus(
      const FirstLayerColumn& col, int layer,
      std::vector<float>* output) const = 0;
  virtual void ComputeColumnSoftPlus(const Column& col, int layer,
                                     std::vector<float>* output) const = 0;
  virtual void ComputeIntHSoftPlus(const Column& col, int layer,
                                   std::vector<int32_t>* output) const;
  virtual void ComputeFirstLayerColumnLinear(
      const FirstLayerColumn& col, int layer,
      std::vector<float>* output) const = 0;
  virtual void ComputeColumnLinear(const Column& col, int layer,
                                   std::vector<float>* output) const = 0;
  virtual void ComputeIntHLinear(const Column& col, int layer,
                                 std::vector<int32_t>* output) const;

  // sums = input × weightsᵀ + bias, resized to frames × units.
  virtual void MultiplyFirstLayer(const Input& input,
                                  const FirstLayerWeights& weights,
                                  const FirstLayerBias& bias,
                                  FirstLayerSums* sums) const = 0;
  virtual void MultiplyHiddenLayer(const Activations& input,
                                   const Weights& weights, const Bias& bias,
                                   Sums* sums) const = 0;
  // One unit's sums for every frame, from its weight row and bias.
  virtual void MultiplyFirstLayerColumn(
      const Input& input, const FirstLayerRow& row,
      const typename W::FirstLayerBiasType* bias,
      FirstLayerColumn* proj) const = 0;
  virtual void MultiplyHiddenColumn(const Activations& activations,
                                    const Row& row,
                                    const typename W::BiasType* bias,
                                    Column* proj) const = 0;

  const NeuralNetTopology* topology() const { return topology_; }
  const FirstLayerWeights& first_layer_weights(int layer) const {
    return first_layer_weights_[layer];
  }
  const FirstLayerBias& first_layer_biases(int layer) const {
    return first_layer_biases_[layer];
  }
  const Weights& weights(int layer) const { return weights_[layer]; }
  const Bias& biases(int layer) const { return biases_[layer]; }

 protected:
  const NeuralNetConfig& config() const { return *topology_->config(); }
  float int_scale(int layer) const { return config().int_scale(layer); }
  float char_scale(int layer) const { return config().char_scale(layer); }
  NeuralNetLayer::NonLinearity non_linearity(int layer) const {
    return config().layer(layer).non_linearity();
  }

 private:
  // OK when the area holds every layer's blocks (and every view stays inside
  // it) and the configuration's scales and alignment are usable.
  speech::Status CheckWeightArea(const NeuralNetConfig& config,
                                 const char* weights, int64_t length) const;

  const NeuralNetTopology* topology_ = nullptr;
  // Indexed by layer id; views for the layers of their kind, else empty.
  std::vector<FirstLayerWeights> first_layer_weights_;
  std::vector<FirstLayerBias> first_layer_biases_;
  std::vector<Weights> weights_;
  std::vector<Bias> biases_;
};

extern template class MatrixCore<NNFloatWeights>;
extern template class MatrixCore<NNUnsignedIntWeights>;
extern template class MatrixCore<NNSignedIntWeights>;
extern template class MatrixCore<NNFixedPointSignedIntWeights>;

// Creates cores of type Core. Concrete factories are registered in the
// object registry under the core's name followed by "RegisterFactory".
template <typename Core>
class MatrixCoreFactory : public Object {
 public:
  // A new core, owned by the caller.
  virtual Core* Create() = 0;

  // The core named core_name (e.g. "SlowFloatMatrixCore"), or the registry's
  // status (an unregistered name, or a factory of another core type).
  static speech::Status Instantiate(const std::string& core_name,
                                    std::unique_ptr<Core>* core);
  // The same; a failure is fatal ("Failed to instantiate matrix core: ").
  static Core* Instantiate(const std::string& core_name);
};

extern template class MatrixCoreFactory<MatrixCore<NNFloatWeights>>;
extern template class MatrixCoreFactory<MatrixCore<NNUnsignedIntWeights>>;
extern template class MatrixCoreFactory<MatrixCore<NNSignedIntWeights>>;
extern template class MatrixCoreFactory<
    MatrixCore<NNFixedPointSignedIntWeights>>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_MATRIX_CORE_H_
