// vesko::DataHistoryCdf: per dimension of a feature vector, a bounded sorted
// sample of the values seen so far, with quantile queries over it (the
// empirical distribution of each dimension over the recent history).
//
// Every frame is added until the sample holds max_count values per
// dimension; it is then thinned to every second value (h = max_count / 2,
// spread evenly over the distribution) and from then on only every
// update_interval-th frame is added, so the sample alternates between h and
// max_count values. Reset empties the sample but keeps the sub-sampling once
// it has started.
#ifndef SPEECH_VESKO3_FRONTEND_DATA_HISTORY_CDF_H_
#define SPEECH_VESKO3_FRONTEND_DATA_HISTORY_CDF_H_

#include <cstdint>
#include <vector>

namespace vesko {

class DataHistoryCdf {
 public:
  // The longest history accepted per dimension.
  static constexpr int32_t kMaxHistorySize = 1 << 20;

  virtual ~DataHistoryCdf() = default;

  // False, after an ERROR log, for history_size < 3 or above
  // kMaxHistorySize, update_interval <= 0 or input_size <= 0.
  bool Init(int32_t input_size, int32_t history_size, int32_t update_interval);
  // Offers one frame of exactly input_size values (the caller checks the
  // size; another size is a fatal check). True when it entered the sample.
  bool AddFrame(const std::vector<float>& input_features);
  void Reset();
  // The p-quantile (p in [0, 1]) of the dimension's sample, interpolated
  // linearly, the k-th of n sorted values standing at (k + 1) / (n + 1), and
  // extrapolated beyond the first and last values. 0 for an empty sample.
  float GetQuantile(int32_t dimension, float p) const;
  // GetQuantile(d, p) of every dimension d into out[d].
  void GetQuantiles(float p, float* out) const;

  bool initialized() const { return initialized_; }
  int32_t max_count() const { return max_count_; }
  int32_t count() const { return count_; }
  bool decimated() const { return decimated_; }
  const std::vector<float>& sorted(int32_t dimension) const {
    return sorted_[dimension];
  }

 private:
  bool initialized_ = false;
  int32_t input_size_ = 0;
  int32_t history_size_ = 0;
  int32_t max_count_ = 0;
  bool decimated_ = false;
  int32_t update_interval_ = 1;
  int32_t count_ = 0;
  int64_t frame_counter_ = 0;
  std::vector<std::vector<float>> sorted_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_DATA_HISTORY_CDF_H_
