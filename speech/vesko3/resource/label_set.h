// speech::LabelSet: a set of unsigned 32-bit labels read from a file of raw
// little-endian uint32 values (no header; length a multiple of 4; order and
// repetitions do not matter; an empty file is an empty set). Built once by
// the "LabelSet" resource builder and shared read-only; Contains may be
// called from any number of threads.
//
// Labels below kMaxBitLabel live in a bit vector (one bit per label value up
// to the largest such label); larger ones live in a hash set, so that a file
// naming a few very large labels stays small. Contains is constant-time
// either way.
#ifndef SPEECH_VESKO3_RESOURCE_LABEL_SET_H_
#define SPEECH_VESKO3_RESOURCE_LABEL_SET_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace speech {

class LabelSet {
 public:
  // Labels at or above this value are kept in the hash set.
  static constexpr uint32_t kMaxBitLabel = uint32_t{1} << 24;

  // Adds the labels of bytes to the set; false (and the set unchanged) when
  // the length is not a multiple of 4.
  bool Parse(std::string_view bytes);
  // True when label was read.
  bool Contains(uint32_t label) const {
    if (label < bit_limit_) {
      return (words_[label >> 6] >> (label & 63)) & 1;
    }
    return !large_.empty() && large_.count(label) != 0;
  }

  // One more than the largest label read (0 for an empty set).
  uint64_t bit_count() const { return bit_count_; }
  // Bytes held by the bit vector and the hash set's entries.
  size_t StorageBytes() const {
    return words_.capacity() * sizeof(uint64_t) +
           large_.size() * sizeof(uint32_t);
  }

 private:
  void SetBit(uint32_t label);

  uint64_t bit_count_ = 0;
  // Labels below bit_limit_ are answered by words_.
  uint32_t bit_limit_ = 0;
  std::vector<uint64_t> words_;
  std::unordered_set<uint32_t> large_;
};

}  // namespace speech

namespace vesko {

// Reads LabelSetParams.filename (resolved on dirs) into a new set.
Res LoadLabelSet(const Params& params, const Dirs& dirs, speech::LabelSet** out);

class LabelSetResourceBuilder
    : public ResourceBuilderBase<speech::LabelSet, const speech::LabelSet> {
 public:
  LabelSetResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_LABEL_SET_H_
