#include "speech/vesko3/frontend/data_history_cdf.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace vesko {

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
      v.insert(std::upper_bound(v.begin(), v.end(), x), x);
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
  const float a = 1.0f / static_cast<float>(n + 1);
  if (p <= a) return v[0] - (1.0f - p / a) * (v[1] - v[0]);
  if (static_cast<double>(p) >= 1.0 - static_cast<double>(a)) {
    return v[n - 1] + ((p - (1.0f - a)) / a) * (v[n - 1] - v[n - 2]);
  }
  const float y = (p - a) / a;
  const float d = std::floor(y);
  const int32_t lo = std::min(static_cast<int32_t>(d), n - 1);
  const int32_t hi = std::min(static_cast<int32_t>(d) + 1, n - 1);
  return v[lo] + (y - d) * (v[hi] - v[lo]);
}

}  // namespace vesko
