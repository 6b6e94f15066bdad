// BoundedLabelSet: an ordered set of labels that also keeps its smallest and
// largest label, so most misses are answered from the bounds, and a dense
// range without a lookup.
#ifndef SPEECH_DECODER2_RESCORING_BOUNDED_LABEL_SET_H_
#define SPEECH_DECODER2_RESCORING_BOUNDED_LABEL_SET_H_

#include <cstddef>
#include <cstdint>
#include <set>

namespace speech_decoder {

class BoundedLabelSet {
 public:
  void Insert(int32_t label) {
    labels_.insert(label);
    if (min_ == -1 || label < min_) min_ = label;
    if (max_ == -1 || label > max_) max_ = label;
  }

  bool Contains(int32_t label) const {
    if (labels_.empty() || label < min_ || label > max_) return false;
    if (static_cast<int64_t>(labels_.size()) ==
        static_cast<int64_t>(max_) - min_ + 1) {
      return true;
    }
    return labels_.count(label) != 0;
  }

  bool empty() const { return labels_.empty(); }
  size_t size() const { return labels_.size(); }
  // -1 while the set is empty.
  int32_t min() const { return min_; }
  int32_t max() const { return max_; }
  const std::set<int32_t>& labels() const { return labels_; }

 private:
  std::set<int32_t> labels_;
  int32_t min_ = -1;
  int32_t max_ = -1;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_BOUNDED_LABEL_SET_H_
