/*
 * Reads linear transforms, one matrix, offset vector and log-determinant per regression class, and
 * applies them as y = A x + b. Init copies the tables out of the container into vectors and checks
 * them against each other, so the queries work on the copies. A caller turns a state into a class
 * with RegressionClass and passes that class to Transform and the other queries. Init must have
 * returned true first, since a failed one can leave the members partly filled.
 */
#include "speech/vesko3/resource/lintrans.h"

#include "base/logging.h"
#include "speech/portable/mirrordata/arrays.h"

namespace vesko {

template <typename T>
MMapLintrans<T>::~MMapLintrans() {
  handle_.Close();
}

template <typename T>
bool MMapLintrans<T>::Init(const void* data, size_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "a linear transform",
                        {"base_dim_", "left_win_", "right_win_", "source_dim_", "project_dim_",
                         "num_states_", "A_", "b_", "log_determinants_"})) {
    return false;
  }
  const struct {
    const char* name;
    int32_t* field;
  } scalars[] = {
      {"base_dim_", &base_dim_},       {"left_win_", &left_win_},
      {"right_win_", &right_win_},     {"source_dim_", &source_dim_},
      {"project_dim_", &project_dim_}, {"num_states_", &num_states_},
  };
  // Each value is copied out at once, so the fields do not depend on the buffer afterwards.
  for (const auto& scalar : scalars) {
    const int32_t* value = nullptr;
    if (!DataMapReadScalar32(map, scalar.name, &value)) return false;
    *scalar.field = *value;
  }
  mirrordata::List<mirrordata::Array2D<T>> a_list;
  mirrordata::List<mirrordata::Array<T>> b_list;
  if (!DataMapReadChunk(map, "A_", &a_list)) return false;
  if (!DataMapReadChunk(map, "b_", &b_list)) return false;
  mirrordata::Array<T> log_determinants;
  if (!DataMapReadArray(map, "log_determinants_", &log_determinants)) {
    return false;
  }
  if (a_list.size() != b_list.size()) {
    LOG(WARNING) << "Lintrans with " << a_list.size() << " matrices but "
                 << b_list.size() << " offset vectors.";
    return false;
  }
  const int classes = a_list.size();
  A_.assign(classes, Matrix());
  b_.assign(classes, std::vector<T>());
  for (int rc = 0; rc < classes; ++rc) {
    const mirrordata::Array2D<T>& a = a_list[rc];
    const mirrordata::Array<T>& b = b_list[rc];
    // Transform writes one output per row and starts it from the offset of the same index, so the
    // two lengths must agree: a 2 x 3 matrix takes 3 inputs and needs 2 offsets.
    if (a.rows() != b.size()) {
      LOG(WARNING) << "Lintrans class " << rc << ": matrix of " << a.rows()
                   << " rows but an offset vector of " << b.size()
                   << " values.";
      return false;
    }
    A_[rc].rows = a.rows();
    A_[rc].cols = a.cols();
    // Rows lie one after another, and the product is taken in 64 bits so that large dimensions do
    // not overflow an int32.
    A_[rc].values.assign(a.data(), a.data() + int64_t{a.rows()} * a.cols());
    b_[rc] = b.ToVector();
  }
  log_determinants_ = log_determinants.ToVector();
  mirrordata::Array<int32_t> class_map;
  // The map is optional, so its presence is tested before reading. When it is absent, clearing
  // drops any map kept from an earlier Init.
  if (map.Find("regression_class_map_", nullptr, nullptr)) {
    if (!DataMapReadArray(map, "regression_class_map_", &class_map)) {
      return false;
    }
    regression_class_map_ = class_map.ToVector();
  } else {
    regression_class_map_.clear();
  }

  // The class data must let every query stay inside the tables.
  if (static_cast<int>(log_determinants_.size()) < classes) {
    LOG(WARNING) << "Lintrans with " << classes << " classes but "
                 << log_determinants_.size() << " log-determinants.";
    return false;
  }
  if (num_states_ < 0) {
    LOG(WARNING) << "Lintrans with a negative num_states_ of " << num_states_
                 << ".";
    return false;
  }
  // With several classes (or none) the map backs the state count: a caller
  // may walk NumStates() states, and the file holds nothing for states past
  // its map. A single class is every state's, with or without a map.
  if (classes != 1 &&
      static_cast<int64_t>(regression_class_map_.size()) < num_states_) {
    LOG(WARNING) << "Lintrans regression_class_map_ of "
                 << regression_class_map_.size() << " entries for "
                 << num_states_ << " states.";
    return false;
  }
  // A single class never consults the map, so its entries are checked only when there are several.
  // The loop covers the whole map, including entries past num_states_.
  if (classes > 1) {
    for (size_t s = 0; s < regression_class_map_.size(); ++s) {
      if (regression_class_map_[s] < 0 || regression_class_map_[s] >= classes) {
        LOG(WARNING) << "Lintrans regression_class_map_ entry " << s
                     << " is class " << regression_class_map_[s] << " of "
                     << classes << ".";
        return false;
      }
    }
  }
  return true;
}

// Computes y = A x + b for one class. x and y must be different vectors, because y is resized and
// filled while later rows still read x.
template <typename T>
void MMapLintrans<T>::Transform(int rc, const std::vector<T>& x,
                                std::vector<T>* y) const {
  CHECK(rc >= 0);
  CHECK(rc < A_.size());
  const Matrix& a = A_[rc];
  const std::vector<T>& b = b_[rc];
  // A matrix without rows counts as having no columns, as in Cols, so it accepts only an empty
  // input.
  const size_t cols = a.rows > 0 ? a.cols : 0;
  CHECK_EQ(x.size(), cols) << "Lintrans input length differs from the columns "
                              "of class "
                           << rc;
  y->resize(b.size());
  for (int32_t i = 0; i < a.rows; ++i) {
    const T* row = a.values.data() + int64_t{i} * a.cols;
    // The sum starts from the offset and adds products in column order; another order could round
    // differently. With offset 1, row (2, 3) and x = (4, 5) it goes 1, 9, 24.
    T sum = b[i];
    for (size_t d = 0; d < cols; ++d) {
      // Rounded product, then a rounded add: never contracted to a fused
      // multiply-add (the build disables contraction).
      const T product = x[d] * row[d];
      sum = sum + product;
    }
    (*y)[i] = sum;
  }
}

template <typename T>
int MMapLintrans<T>::RegressionClass(int state) const {
  // One class serves every state, so the state is not range-checked here.
  if (A_.size() == 1) return 0;
  CHECK(!regression_class_map_.empty());
  CHECK(state >= 0 && state < num_states_)
      << "state " << state << " of " << num_states_;
  // Within the map, because Init requires at least num_states_ entries unless there is exactly one
  // class. With the map {0, 1, 1}, state 2 gives class 1.
  return regression_class_map_[state];
}

template <typename T>
int32_t MMapLintrans<T>::Rows(int reg_class) const {
  CHECK(reg_class >= 0 && reg_class < static_cast<int>(A_.size()))
      << "class " << reg_class << " of " << A_.size();
  return A_[reg_class].rows;
}

template <typename T>
int32_t MMapLintrans<T>::Cols(int reg_class) const {
  // Rows runs first and checks reg_class, so the matrix is indexed only with a valid class.
  return Rows(reg_class) > 0 ? A_[reg_class].cols : 0;
}

template <typename T>
T MMapLintrans<T>::LintransLogDeterminant(int reg_class) const {
  // The bound is the table's own length, which Init allows to exceed the number of classes.
  CHECK(reg_class >= 0 &&
        reg_class < static_cast<int>(log_determinants_.size()))
      << "class " << reg_class << " of " << log_determinants_.size();
  return log_determinants_[reg_class];
}

// The member definitions are in this source file, so other files can link only against the float
// version instantiated here.
template class MMapLintrans<float>;

}  // namespace vesko
