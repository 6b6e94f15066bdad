/*
 * Reads a file of raw 32-bit labels into a set split between a bit vector for small labels and a
 * hash set for large ones. LoadLabelSet checks the parameters, finds and reads the file, and hands
 * the bytes to Parse, which sends each label to one of the two stores. The set reaches the caller
 * only when every step succeeded.
 */
#include "speech/vesko3/resource/label_set.h"

#include <memory>
#include <string>

#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/label_set_params.pb.h"

namespace speech {
namespace {

// Builds the value byte by byte, lowest first, so neither the alignment of the buffer nor the byte
// order of the machine matters.
uint32_t LabelAt(std::string_view bytes, size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Needs label < kMaxBitLabel, which also keeps label + 1 from overflowing. Label 70 goes to word
// 1, bit 6: the vector grows to 2 words and bit_limit_ becomes 71.
void LabelSet::SetBit(uint32_t label) {
  if (label >= bit_limit_) {
    // Whole words, so Contains never reads past the vector.
    const size_t words = (static_cast<size_t>(label) >> 6) + 1;
    if (words > words_.size()) words_.resize(words, 0);
    bit_limit_ = label + 1;
  }
  words_[label >> 6] |= uint64_t{1} << (label & 63);
}

bool LabelSet::Parse(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return false;
  const size_t count = bytes.size() / 4;
  // Without this return, size - 4 below would wrap around for an empty file.
  if (count == 0) return true;
  // A file in ascending order needs one allocation.
  const uint32_t last = LabelAt(bytes, bytes.size() - 4);
  // Only a reservation: when the last label is not the largest, SetBit still grows the vector as
  // needed.
  if (last < kMaxBitLabel) {
    words_.reserve((static_cast<size_t>(last) >> 6) + 1);
  }
  for (size_t i = 0; i < count; ++i) {
    const uint32_t label = LabelAt(bytes, 4 * i);
    if (label < kMaxBitLabel) {
      SetBit(label);
    } else {
      large_.insert(label);
    }
    // Widened before adding, since label 4294967295 gives a count of 2^32, which 32 bits cannot
    // hold.
    if (label >= bit_count_) bit_count_ = uint64_t{label} + 1;
  }
  return true;
}

}  // namespace speech

namespace vesko {

Res LoadLabelSet(const Params& params, const Dirs& dirs, speech::LabelSet** out) {
  if (!params.HasExtension(LabelSetParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid params - does not contain LabelSetParams");
  }
  const LabelSetParams& own = params.GetExtension(LabelSetParams::id);
  if (own.filename().empty()) {
    return Res(INITIALIZATION_ERROR, "Invalid LabelSetParams - filename not specified");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(own.filename(), dirs, &path));
  std::string contents;
  if (!file::GetContents(path, &contents).ok()) {
    return Res(INITIALIZATION_ERROR,
               "Could not get file contents for LabelSet file: " + path);
  }
  auto set = std::make_unique<speech::LabelSet>();
  if (!set->Parse(contents)) {
    return Res(INITIALIZATION_ERROR, "Could not read LabelSet from file: " + path);
  }
  *out = set.release();
  return Res();
}

LabelSetResourceBuilder::LabelSetResourceBuilder()
    : ResourceBuilderBase("LabelSet", IndependentFactory<speech::LabelSet>(&LoadLabelSet)) {}

}  // namespace vesko
