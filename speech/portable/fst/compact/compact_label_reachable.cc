/*
 * Answers which labels a state can reach from a read-only block: GetIntervalSet turns a state
 * number into a view of its intervals, and Member searches that view. Read and FromBlock fill a
 * region that the object holds, and the views point into it, so they must not outlive it. Write
 * emits the header fields in the order in which Read takes them. The operations that would change
 * a block raise an FST error and leave it as it was.
 */
#include "speech/portable/fst/compact/compact_label_reachable.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace speech {

bool CompactLabelReachableData::LabelIntervalSet::Member(Label label) const {
  // Intervals by begin ascending, equal begins by end descending; the key is
  // [label, label).
  const Interval* it =
      std::lower_bound(begin(), end(), Interval{label, label}, [](const Interval& a, const Interval& b) {
        // The tie rule puts an interval that starts at label and is not empty before the key, so
        // stepping back one from the result finds it.
        return a.begin < b.begin || (a.begin == b.begin && a.end > b.end);
      });
  // When nothing precedes the key, as in an empty set, there is no candidate. With [7, 9) and [12,
  // 20), label 12 steps back to the second and 20 > 12 accepts it; label 10 steps back to the
  // first, whose end 9 refuses it.
  return it != begin() && (it - 1)->end > label;
}

std::vector<CompactLabelReachableData::Interval>*
CompactLabelReachableData::LabelIntervalSet::MutableIntervals() {
  FSTERROR() << "MutableIntervals not provided.";
  return nullptr;
}

void CompactLabelReachableData::LabelIntervalSet::SetCount(int32_t) {
  FSTERROR() << "SetCount not provided.";
}

CompactLabelReachableData::LabelIntervalSet CompactLabelReachableData::GetIntervalSet(
    int64_t s) const {
  const int64_t at = 8 * s;
  // An entry takes 8 bytes, so a 32-byte block admits offsets up to 24, states 0 to 3. With size 0
  // the limit is -8 and each state gets the empty set before the pointer is used.
  if (s < 0 || at > int64_t{size_} - 8) return {};
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  std::memcpy(&word0, intervals_ + at, 4);
  std::memcpy(&word1, intervals_ + at + 4, 4);
  const auto* entry = reinterpret_cast<const Interval*>(intervals_ + at);
  if ((word1 & 0x80000000u) == 0) return {entry, 1};
  // The distance counts from the entry, not from the start of the block: entry 1 at byte 8 with
  // distance 2 gives byte 24. The sum is 64-bit because 31 bits times 8 overflows an int32.
  const int64_t first = at + 8 * int64_t{word1 & 0x7fffffffu};
  const int32_t n = static_cast<int32_t>(word0 & 255u);
  // Ending exactly at the end of the block is allowed; one interval more makes the whole set empty
  // rather than shortened.
  if (first + 8 * int64_t{n} > size_) return {};
  return {reinterpret_cast<const Interval*>(intervals_ + first), n};
}

std::vector<CompactLabelReachableData::LabelIntervalSet>*
CompactLabelReachableData::MutableIntervalSets() {
  FSTERROR() << "MutableIntervalSets not implemented";
  return nullptr;
}

const std::unordered_map<CompactLabelReachableData::Label, CompactLabelReachableData::Label>*
CompactLabelReachableData::Label2Index() const {
  FSTERROR() << "ConstLabelReachableData: no relabeling data";
  return nullptr;
}

void CompactLabelReachableData::SetFinalLabel(Label) {
  FSTERROR() << "SetFinalLabel not implemented";
}

bool CompactLabelReachableData::Write(std::ostream& strm,
                                      const nlp_fst::FstWriteOptions& opts) const {
  const uint8_t reach_input = reach_input_ ? 1 : 0;
  // The flag is stored so that Read skips padding according to how the block was written, not
  // according to its own options.
  const uint8_t align = opts.align ? 1 : 0;
  nlp_fst::WriteType(strm, reach_input);
  nlp_fst::WriteType(strm, final_label_);
  nlp_fst::WriteType(strm, size_);
  nlp_fst::WriteType(strm, count_);
  nlp_fst::WriteType(strm, align);
  // The header takes 14 bytes, so a block begun at stream position 0 gets 2 bytes of padding and
  // its data starts at 16.
  if (opts.align && !nlp_fst::AlignOutput(strm)) {
    LOG(ERROR) << "Could not align file before writing Intervals";
    return false;
  }
  if (size_ > 0) strm.write(reinterpret_cast<const char*>(intervals_), size_);
  // Flushing first lets errors from buffered output show in the stream state tested next.
  strm.flush();
  if (!strm) {
    LOG(ERROR) << "CompactLabelReachableData::Write write failed: " << opts.source;
    return false;
  }
  return true;
}

CompactLabelReachableData* CompactLabelReachableData::Read(
    std::istream& strm, const nlp_fst::FstReadOptions& opts) {
  auto data = std::make_unique<CompactLabelReachableData>();
  uint8_t reach_input = 0;
  uint8_t align = 0;
  nlp_fst::ReadType(strm, &reach_input);
  nlp_fst::ReadType(strm, &data->final_label_);
  nlp_fst::ReadType(strm, &data->size_);
  nlp_fst::ReadType(strm, &data->count_);
  nlp_fst::ReadType(strm, &align);
  data->reach_input_ = reach_input != 0;
  if (align != 0 && !nlp_fst::AlignInput(strm)) {
    LOG(ERROR) << "ConstLabelReachableData::Read: Alignment failed: " << opts.source;
    return nullptr;
  }
  // A negative size would wrap to a huge region; a size past the stream
  // would be allocated before the short read is noticed.
  bool fits = static_cast<bool>(strm) && data->size_ >= 0;
  if (fits) {
    // A stream that cannot tell its position gives -1; the length check is then skipped, and a
    // failed load is caught by the test after Map.
    const std::streamoff at = strm.tellg();
    if (at >= 0) {
      strm.seekg(0, std::ios::end);
      const std::streamoff end = strm.tellg();
      // Map takes the data from the current position, so the stream must return to the start of
      // the block after the length was measured.
      strm.seekg(at);
      fits = end - at >= data->size_;
    }
  }
  if (fits) {
    data->region_.reset(
        nlp_fst::MappedFile::Map(&strm, opts.mode == nlp_fst::FstReadOptions::MAP, opts.source,
                                 static_cast<size_t>(data->size_)));
  }
  if (!fits || data->region_ == nullptr || !strm) {
    LOG(ERROR) << "CompactLabelReachableData::Read: Read failed: " << opts.source;
    return nullptr;
  }
  data->intervals_ = static_cast<const uint8_t*>(data->region_->data());
  return data.release();
}

std::shared_ptr<CompactLabelReachableData> CompactLabelReachableData::Empty(bool reach_input) {
  return FromBlock(reach_input, -1, 0, {});
}

std::unique_ptr<CompactLabelReachableData> CompactLabelReachableData::FromBlock(
    bool reach_input, Label final_label, int32_t count, const std::vector<uint32_t>& words) {
  auto data = std::make_unique<CompactLabelReachableData>();
  data->reach_input_ = reach_input;
  data->final_label_ = final_label;
  data->count_ = count;
  data->size_ = static_cast<int32_t>(words.size() * 4);
  // At least one byte is requested so that an empty block also has a region; the alignment of 16
  // matches that of an aligned block in a file.
  data->region_.reset(nlp_fst::MappedFile::Allocate(std::max<size_t>(data->size_, 1), 16));
  if (!words.empty()) std::memcpy(data->region_->mutable_data(), words.data(), data->size_);
  data->intervals_ = static_cast<const uint8_t*>(data->region_->data());
  return data;
}

}  // namespace speech
