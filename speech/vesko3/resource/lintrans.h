// vesko::MMapLintrans<float>: affine feature transforms y = A x + b, one per
// regression class, with a log-determinant per class and an optional map
// from acoustic states to classes.
//
// The container holds the int32 scalars "base_dim_", "left_win_",
// "right_win_", "source_dim_", "project_dim_" and "num_states_", the list of
// two-dimensional float arrays "A_", the list of one-dimensional float
// arrays "b_", the float array "log_determinants_" and, optionally, the
// int32 array "regression_class_map_". Init copies every number out of the
// buffer, so nothing refers to it afterwards. The "FloatLintrans" resource
// is in lintrans_resource.h.
#ifndef SPEECH_VESKO3_RESOURCE_LINTRANS_H_
#define SPEECH_VESKO3_RESOURCE_LINTRANS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/portable/core/mmap_handle.h"

namespace vesko {

template <typename T>
class MMapLintrans {
 public:
  MMapLintrans() = default;
  virtual ~MMapLintrans();
  MMapLintrans(const MMapLintrans&) = delete;
  MMapLintrans& operator=(const MMapLintrans&) = delete;

  // Reads the transform from the container of size bytes at data (16-byte
  // aligned). Returns false when the container, a scalar, a list or an array
  // does not read, when "A_" and "b_" differ in length, when a matrix's rows
  // differ from its b's length, or when the class data are inconsistent:
  // fewer log-determinants than classes, a negative "num_states_", or,
  // unless there is exactly one class, a map shorter than "num_states_" (no
  // map backs no state) or a map entry outside [0, classes). So no query
  // can read outside the tables. A single class serves every state whatever
  // "num_states_" says, so its NumStates() is not bounded by the file.
  bool Init(const void* data, size_t size);

  // y = A[reg_class] x + b[reg_class], each row summed left to right in T
  // with separate multiplies and adds. reg_class must be a class and x must
  // have the matrix's column count (fatal checks).
  void Transform(int reg_class, const std::vector<T>& x,
                 std::vector<T>* y) const;

  int NumRegressionClasses() const { return static_cast<int>(A_.size()); }
  // The rows of a class's matrix, and the input length Transform takes for
  // it (0 for a matrix of no rows). Fatal check on a class out of range.
  int32_t Rows(int reg_class) const;
  int32_t Cols(int reg_class) const;
  int32_t ProjectDim() const { return project_dim_; }
  int32_t NumStates() const { return num_states_; }
  int32_t BaseDim() const { return base_dim_; }
  int32_t LeftWin() const { return left_win_; }
  int32_t RightWin() const { return right_win_; }
  int32_t SourceDim() const { return source_dim_; }
  const std::vector<int32_t>& regression_class_map() const {
    return regression_class_map_;
  }

  // The class of an acoustic state: 0 with a single class; otherwise the
  // map's entry, state lying in [0, NumStates()) (fatal check).
  int RegressionClass(int state) const;

  // The log-determinant of a class (fatal check on a class out of range).
  T LintransLogDeterminant(int reg_class) const;

  // Touches every page of the transform's own file; see MMapHandle.
  uint32_t Prefetch(const speech::InterruptedCallback* stop) const {
    return handle_.Prefetch(stop);
  }

  speech::MMapHandle* mutable_handle() { return &handle_; }

 private:
  // A matrix held as one block of rows * cols values, row by row.
  struct Matrix {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<T> values;
  };

  speech::MMapHandle handle_;
  int32_t base_dim_ = 0;
  int32_t left_win_ = 0;
  int32_t right_win_ = 0;
  int32_t source_dim_ = 0;
  int32_t project_dim_ = 0;
  int32_t num_states_ = 0;
  std::vector<Matrix> A_;
  std::vector<std::vector<T>> b_;
  std::vector<T> log_determinants_;
  std::vector<int32_t> regression_class_map_;
};

extern template class MMapLintrans<float>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_LINTRANS_H_
