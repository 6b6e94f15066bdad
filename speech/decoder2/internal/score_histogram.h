// A bucketed cost histogram for histogram pruning, over int32 or float
// costs: Threshold(n) gives the cost below which at most n of the added
// costs lie, rounded to a bucket boundary.
#ifndef SPEECH_DECODER2_INTERNAL_SCORE_HISTOGRAM_H_
#define SPEECH_DECODER2_INTERNAL_SCORE_HISTOGRAM_H_

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/logging.h"

namespace speech_decoder {

template <typename S>
class ScoreHistogram {
 public:
  // Buckets of range / num_buckets (integer division for int32). A
  // configuration that leaves no bucket, or a bucket smaller than one unit,
  // is fatal.
  void Init(S range, int32_t num_buckets) {
    CHECK_GT(num_buckets, 0);
    bucket_size_ = range / static_cast<S>(num_buckets);
    CHECK_GT(bucket_size_, 0);
    inverse_bucket_size_ = 1.0f / static_cast<float>(bucket_size_);
    counts_.assign(num_buckets, 0);
  }

  void Clear() { counts_.assign(counts_.size(), 0); }

  // Counts x in bucket x / bucket size + 0.5 (one fused multiply-add in
  // float, truncated toward zero). Costs outside the buckets, and NaN, are
  // ignored; the range is checked in float so that a saturated cost never
  // reaches an out-of-range conversion.
  void Add(S x) {
    const float bucket =
        std::fma(static_cast<float>(x), inverse_bucket_size_, 0.5f);
    if (!(bucket > -1.0f) || bucket >= static_cast<float>(counts_.size())) {
      return;
    }
    ++counts_[static_cast<int32_t>(bucket)];
  }

  // i × bucket size for the first bucket i whose running count exceeds n;
  // the whole range when none does.
  S Threshold(int32_t n) const {
    int32_t sum = 0;
    const int32_t buckets = static_cast<int32_t>(counts_.size());
    for (int32_t i = 0; i < buckets; ++i) {
      sum += counts_[i];
      if (sum > n) return static_cast<S>(i) * bucket_size_;
    }
    return static_cast<S>(buckets) * bucket_size_;
  }

  S bucket_size() const { return bucket_size_; }
  const std::vector<int32_t>& counts() const { return counts_; }

 private:
  S bucket_size_ = 0;
  float inverse_bucket_size_ = 0;
  std::vector<int32_t> counts_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_SCORE_HISTOGRAM_H_
