/*
 * Appends bytes to a growing buffer: each write first calls EnsureRoom, then stores at buf_ and
 * advances it, keeping begin_ <= buf_ <= limit_. Growth moves the storage, so a pointer from
 * data() does not outlast a write that grows it.
 */
#include "util/coding/coder.h"

#include <cstdlib>
#include <cstring>

namespace {
uint8_t kEmptyBuffer[1];
}  // namespace

CodingBuffer::CodingBuffer()
    : begin_(kEmptyBuffer), buf_(kEmptyBuffer), limit_(kEmptyBuffer), owned_(false) {}

CodingBuffer::CodingBuffer(size_t capacity) : CodingBuffer() {
  if (capacity > 0) {
    begin_ = static_cast<uint8_t*>(std::malloc(capacity));
    CHECK(begin_ != nullptr);
    buf_ = begin_;
    limit_ = begin_ + capacity;
    owned_ = true;
  }
}

CodingBuffer::~CodingBuffer() {
  CHECK(buf_ <= limit_);
  if (owned_) std::free(begin_);
}

void CodingBuffer::EnsureRoom(size_t n) {
  if (static_cast<size_t>(limit_ - buf_) >= n) return;
  const size_t used = static_cast<size_t>(buf_ - begin_);
  size_t capacity = static_cast<size_t>(limit_ - begin_);
  // Doubling the zero capacity of an empty buffer would never end, so it starts from at least 64.
  if (capacity < 64) capacity = 64;
  while (capacity - used < n) capacity *= 2;
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(capacity));
  CHECK(grown != nullptr);
  if (used > 0) std::memcpy(grown, begin_, used);
  // The static empty storage did not come from malloc and must not be freed.
  if (owned_) std::free(begin_);
  begin_ = grown;
  buf_ = grown + used;
  limit_ = grown + capacity;
  owned_ = true;
}

void CodingBuffer::PutByte(uint8_t byte) {
  EnsureRoom(1);
  *buf_++ = byte;
}

void CodingBuffer::PutWord64(uint64_t word) {
  EnsureRoom(8);
  for (int i = 0; i < 8; ++i) *buf_++ = static_cast<uint8_t>(word >> (8 * i));
}
