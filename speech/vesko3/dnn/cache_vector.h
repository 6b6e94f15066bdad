// vesko::CacheVector<T>: the computed output values of a score cache's
// current micro-batch: per network output a flag and a row of one value per
// frame of the batch.
#ifndef SPEECH_VESKO3_DNN_CACHE_VECTOR_H_
#define SPEECH_VESKO3_DNN_CACHE_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/logging.h"

namespace vesko {

template <typename T>
class CacheVector {
 public:
  // num_outputs rows of micro_batch_size zeros, none allocated.
  CacheVector(size_t num_outputs, int64_t micro_batch_size)
      : is_allocated_(num_outputs, 0),
        values_(num_outputs, std::vector<T>(micro_batch_size, T{0})),
        micro_batch_size_(micro_batch_size) {}
  virtual ~CacheVector() = default;

  bool IsAllocated(size_t target_id) const {
    CHECK_LT(target_id, is_allocated_.size());
    return is_allocated_[target_id] != 0;
  }
  // Marks target_id computed and copies values into the last values.size()
  // entries of its row (the earlier entries keep what they held).
  void Allocate(size_t target_id, const std::vector<T>& values) {
    CHECK_LT(target_id, is_allocated_.size());
    CHECK(!is_allocated_[target_id]);
    CHECK_LE(static_cast<int64_t>(values.size()), micro_batch_size_);
    is_allocated_[target_id] = 1;
    std::copy(values.begin(), values.end(),
              values_[target_id].end() - values.size());
  }
  // Entry column of row target_id.
  T Get(size_t target_id, int64_t column) const {
    CHECK_LT(target_id, values_.size());
    CHECK_GE(column, 0);
    CHECK_LT(column, micro_batch_size_);
    return values_[target_id][column];
  }
  // Every flag cleared; the rows keep their values.
  void Clear() { std::fill(is_allocated_.begin(), is_allocated_.end(), 0); }
  // Rows of n entries (new ones 0, surplus cut from the end).
  void SetMicroBatchSize(int64_t n) {
    if (n == micro_batch_size_) return;
    for (std::vector<T>& row : values_) row.resize(n, T{0});
    micro_batch_size_ = n;
  }
  int64_t micro_batch_size() const { return micro_batch_size_; }
  size_t num_outputs() const { return is_allocated_.size(); }

 private:
  std::vector<int32_t> is_allocated_;
  std::vector<std::vector<T>> values_;
  int64_t micro_batch_size_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_CACHE_VECTOR_H_
