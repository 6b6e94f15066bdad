// speech::CompactLabelReachableData: the label-reachability interval sets of
// a look-ahead FST as one read-only block of 8-byte words, read from (and
// written back to) decoder-graph files, memory-mapped when it can be.
//
// Entry s of the block's table (at byte 8 s) is two 32-bit words. With the
// top bit of word1 clear, the state's set is the one interval [word0, word1).
// With it set, the low 31 bits of word1 are the distance in 8-byte units from
// the entry to the state's intervals, the low byte of word0 their number
// (the upper 24 bits count the labels; nothing reads them). Intervals are
// (begin, end) pairs of int32, half-open, sorted and disjoint.
//
// Nothing builds a block from an FST: the operations that would (the mutable
// interval sets, the relabeling map, the final label's setter) report an FST
// error. A block's entries are not checked when it is read; a state whose
// entry or intervals lie beyond the block answers as having no labels, so a
// damaged block is never read outside its region.
//
// Block in a file: uint8 reach_input, int32 final label, int32 size, int32
// count (carried, never read), uint8 align flag, zero bytes up to a 16-byte
// position when the flag is 1, then size bytes of block.
#ifndef SPEECH_PORTABLE_FST_COMPACT_COMPACT_LABEL_REACHABLE_H_
#define SPEECH_PORTABLE_FST_COMPACT_COMPACT_LABEL_REACHABLE_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class CompactLabelReachableData {
 public:
  using Label = int32_t;

  struct Interval {
    Label begin;
    Label end;
  };

  // One state's set: a view into the block.
  class LabelIntervalSet {
   public:
    using Interval = CompactLabelReachableData::Interval;

    LabelIntervalSet() = default;
    LabelIntervalSet(const Interval* intervals, int32_t size)
        : intervals_(intervals), size_(size) {}

    int32_t Size() const { return size_; }
    const Interval* begin() const { return intervals_; }
    const Interval* end() const { return intervals_ + size_; }
    // Whether the last interval that begins at or before label ends after it.
    bool Member(Label label) const;

    // Not offered: the sets are read-only.
    std::vector<Interval>* MutableIntervals();
    void SetCount(int32_t count);

   private:
    const Interval* intervals_ = nullptr;
    int32_t size_ = 0;
  };

  CompactLabelReachableData() = default;
  CompactLabelReachableData(const CompactLabelReachableData&) = delete;
  CompactLabelReachableData& operator=(const CompactLabelReachableData&) = delete;

  bool ReachInput() const { return reach_input_; }
  Label FinalLabel() const { return final_label_; }
  int32_t size() const { return size_; }
  int32_t count() const { return count_; }

  // The set of state s; empty when its entry or intervals lie beyond the
  // block.
  LabelIntervalSet GetIntervalSet(int64_t s) const;

  // Not offered: each reports an FST error and returns nothing.
  std::vector<LabelIntervalSet>* MutableIntervalSets();
  const std::unordered_map<Label, Label>* Label2Index() const;
  void SetFinalLabel(Label final_label);

  bool Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const;
  // Null on a stream failure, a negative size, or a block longer than the
  // stream holds.
  static CompactLabelReachableData* Read(std::istream& strm,
                                         const nlp_fst::FstReadOptions& opts);

  // A block without sets.
  static std::shared_ptr<CompactLabelReachableData> Empty(bool reach_input);

  // A block from its fields (tests and writers of graph files).
  static std::unique_ptr<CompactLabelReachableData> FromBlock(
      bool reach_input, Label final_label, int32_t count, const std::vector<uint32_t>& words);

 private:
  bool reach_input_ = false;
  Label final_label_ = -1;
  int32_t size_ = 0;
  std::shared_ptr<nlp_fst::MappedFile> region_;
  int32_t count_ = 0;
  const uint8_t* intervals_ = nullptr;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_COMPACT_COMPACT_LABEL_REACHABLE_H_
