/*
 * Hands out records of one fixed size from large blocks. Alloc reuses the most recently freed
 * record first, then cuts from the current block, and gets a new block when that is used up.
 * Blocks are released together in Clear, which invalidates all records at once.
 */
#include "speech/decoder2/internal/mem_chunk.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace speech_decoder {

namespace {
int32_t RoundedSize(int32_t size) {
  constexpr int32_t kAlign = static_cast<int32_t>(sizeof(void*));
  // A free record must have room for a pointer: with 8-byte pointers, 3 becomes 8 and 20 becomes
  // 24.
  if (size < kAlign) return kAlign;
  return (size + kAlign - 1) / kAlign * kAlign;
}
}  // namespace

MemChunk::MemChunk(int32_t object_size, int32_t objects_per_block)
    : object_size_(RoundedSize(object_size)),
      objects_per_block_(objects_per_block) {
  CHECK_GT(objects_per_block_, 0);
}

MemChunk::~MemChunk() { Clear(); }

namespace {
constexpr size_t kBlockAlignment = 64;
}  // namespace

void* MemChunk::Alloc() {
  ++live_;
  if (free_list_ != nullptr) {
    void* record = free_list_;
    std::memcpy(&free_list_, record, sizeof(void*));
    return record;
  }
  if (next_free_ == block_end_) {
    const size_t bytes =
        static_cast<size_t>(object_size_) * static_cast<size_t>(objects_per_block_);
    // Blocks start on a cache line, so records of a line's size take one.
    const size_t rounded = (bytes + kBlockAlignment - 1) / kBlockAlignment *
                           kBlockAlignment;
    blocks_.push_back(
        static_cast<char*>(std::aligned_alloc(kBlockAlignment, rounded)));
    CHECK(blocks_.back() != nullptr) << "malloc failed";
    next_free_ = blocks_.back();
    // Ends at bytes, not at rounded, so that steps of object_size_ meet it exactly: 3 records of
    // 24 end at 72 in an allocation of 128.
    block_end_ = next_free_ + bytes;
  }
  void* record = next_free_;
  next_free_ += object_size_;
  return record;
}

void MemChunk::Free(void* record) {
  --live_;
  // The link to the next free record overwrites the record's first bytes.
  std::memcpy(record, &free_list_, sizeof(void*));
  free_list_ = record;
}

void MemChunk::Clear() {
  for (char* block : blocks_) std::free(block);
  blocks_.clear();
  free_list_ = nullptr;
  next_free_ = nullptr;
  block_end_ = nullptr;
  live_ = 0;
}

}  // namespace speech_decoder
