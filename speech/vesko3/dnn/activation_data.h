// vesko::ActivationData: the activations of one network layer for a batch of
// frames, in a matrix whose element type is chosen at run time; the matrix
// holders that carry such a matrix as a vesko::Object; and the conversion of
// integer activations back to floats.
#ifndef SPEECH_VESKO3_DNN_ACTIVATION_DATA_H_
#define SPEECH_VESKO3_DNN_ACTIVATION_DATA_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/vesko3/core/object.h"
#include "util/math/fastmatrix/fast_matrix.h"

namespace vesko {

// Holds one matrix, so that a matrix of any element type can be kept behind a
// std::shared_ptr<Object> and found again by a dynamic type test.
template <typename M>
class MatrixHolderImpl : public Object {
 public:
  M matrix;
};

template <typename T>
class MatrixHolder : public MatrixHolderImpl<util_math::FastMatrix<T>> {};

// One block per frame of the batch, block size the layer's dimension. Shared
// by every layer of a forward pass that reads the same source.
class ActivationData : public Object {
 public:
  // Replaces the holder with an empty matrix of element type T; other owners
  // of the previous holder keep it.
  template <typename T>
  void Allocate() {
    holder = std::make_shared<MatrixHolder<T>>();
  }

  // True when the holder carries a matrix of element type T.
  template <typename T>
  bool ActivationsAre() const {
    return dynamic_cast<const MatrixHolderImpl<util_math::FastMatrix<T>>*>(
               holder.get()) != nullptr;
  }

  // The matrix; fatal when the holder carries no matrix of element type T.
  template <typename T>
  const util_math::FastMatrix<T>& Matrix() const {
    const auto* matrix_ref =
        dynamic_cast<const MatrixHolderImpl<util_math::FastMatrix<T>>*>(
            holder.get());
    CHECK_NOTNULL(matrix_ref);
    return matrix_ref->matrix;
  }
  template <typename T>
  util_math::FastMatrix<T>* MutableMatrix() {
    auto* matrix_ref =
        dynamic_cast<MatrixHolderImpl<util_math::FastMatrix<T>>*>(holder.get());
    CHECK_NOTNULL(matrix_ref);
    return &matrix_ref->matrix;
  }

  // Topology id of the layer that produced these activations (0: the input
  // layer); set by the forward pass, left unset in records rebuilt from
  // buffers.
  int64_t layer_id = 0;
  std::shared_ptr<Object> holder;
};

// output[i] = float(buffer[i]) × (1 / scale) for the count values at buffer;
// int8 is read signed and uint8 unsigned. scale must be positive (a fatal
// check), as must both pointers.
template <typename T>
void DequantizeActivations(const T* buffer, int64_t count,
                           std::vector<float>* output, float scale);

extern template void DequantizeActivations<float>(const float*, int64_t,
                                                  std::vector<float>*, float);
extern template void DequantizeActivations<int32_t>(const int32_t*, int64_t,
                                                    std::vector<float>*, float);
extern template void DequantizeActivations<int8_t>(const int8_t*, int64_t,
                                                   std::vector<float>*, float);
extern template void DequantizeActivations<uint8_t>(const uint8_t*, int64_t,
                                                    std::vector<float>*, float);

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_ACTIVATION_DATA_H_
