#include "speech/vesko3/frontend/data_history_cdf.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace vesko {
namespace {

// The position after the last entry <= x of the sorted v: a binary search
// whose steps compile to conditional moves, as the positions of spectral
// values are close to random.
size_t UpperBound(const std::vector<float>& v, float x) {
  if (v.empty()) return 0;
  const float* base = v.data();
  size_t length = v.size();
  while (length > 1) {
    const size_t half = length / 2;
    base = base[half] <= x ? base + half : base;
    length -= half;
  }
  return static_cast<size_t>(base - v.data()) + (*base <= x ? 1 : 0);
}

// Where a quantile of n sorted values (n >= 2) is read: v[base] +
// t (v[upper] - v[lower]), t outside [0, 1] beyond the first and last values.
struct QuantilePoint {
  int32_t base;
  int32_t upper;
  int32_t lower;
  float t;
};

// The k-th value stands at probability a (k + 1), a = 1 / (n + 1).
QuantilePoint Locate(int32_t n, float p) {
  const float a = 1.0f / static_cast<float>(n + 1);
  if (p <= a) return {0, 1, 0, -(1.0f - p / a)};
  if (static_cast<double>(p) >= 1.0 - static_cast<double>(a)) {
    return {n - 1, n - 1, n - 2, (p - (1.0f - a)) / a};
  }
  const float y = (p - a) / a;
  const float d = std::floor(y);
  const int32_t lo = std::min(static_cast<int32_t>(d), n - 1);
  const int32_t hi = std::min(static_cast<int32_t>(d) + 1, n - 1);
  return {lo, hi, lo, y - d};
}

}  // namespace

bool DataHistoryCdf::Init(int32_t input_size, int32_t history_size,
                          int32_t update_interval) {
  if (history_size < 3 || update_interval <= 0 || input_size <= 0) {
    LOG(ERROR) << "DataHistoryCdf: Invalid init params.";
    return false;
  }
  if (history_size > kMaxHistorySize) {
    LOG(ERROR) << "DataHistoryCdf: history size " << history_size
               << " is above the limit of " << kMaxHistorySize
               << " values per dimension.";
    return false;
  }
  input_size_ = input_size;
  history_size_ = history_size;
  update_interval_ = update_interval;
  max_count_ = history_size / 2 * 2 - 1;
  decimated_ = false;
  sorted_.resize(input_size);
  for (std::vector<float>& v : sorted_) v.reserve(history_size);
  Reset();
  initialized_ = true;
  return true;
}

void DataHistoryCdf::Reset() {
  count_ = 0;
  frame_counter_ = 0;
  for (std::vector<float>& v : sorted_) v.clear();
}

bool DataHistoryCdf::AddFrame(const std::vector<float>& input_features) {
  CHECK_EQ(input_features.size(), static_cast<size_t>(input_size_));
  if (count_ >= max_count_) {
    decimated_ = true;
    const int32_t h = max_count_ / 2;
    for (std::vector<float>& v : sorted_) {
      for (int32_t k = 0; k < h; ++k) v[k] = v[2 * k + 1];
      v.resize(h);
    }
    count_ = h;
  }
  bool added = false;
  if (!decimated_ || frame_counter_ % update_interval_ == 0) {
    for (int32_t d = 0; d < input_size_; ++d) {
      std::vector<float>& v = sorted_[d];
      const float x = input_features[d];
      v.insert(v.begin() + UpperBound(v, x), x);
    }
    ++count_;
    added = true;
  }
  ++frame_counter_;
  return added;
}

float DataHistoryCdf::GetQuantile(int32_t dimension, float p) const {
  const std::vector<float>& v = sorted_[dimension];
  const int32_t n = static_cast<int32_t>(v.size());
  if (n == 0) return 0.0f;
  if (n == 1) return v[0];
  const QuantilePoint q = Locate(n, p);
  return v[q.base] + q.t * (v[q.upper] - v[q.lower]);
}

void DataHistoryCdf::GetQuantiles(float p, float* out) const {
  // Every dimension holds the same number of values.
  const int32_t n = input_size_ > 0 ? static_cast<int32_t>(sorted_[0].size()) : 0;
  if (n < 2) {
    for (int32_t d = 0; d < input_size_; ++d) out[d] = n == 0 ? 0.0f : sorted_[d][0];
    return;
  }
  const QuantilePoint q = Locate(n, p);
  for (int32_t d = 0; d < input_size_; ++d) {
    const float* v = sorted_[d].data();
    out[d] = v[q.base] + q.t * (v[q.upper] - v[q.lower]);
  }
}

}  // namespace vesko
