/*
 * Manages the malloc block behind a search buffer: Resize discards what was written, while Grow
 * keeps it across a possible move.
 */
#include "speech/decoder2/internal/search_buffer.h"

#include <cstdlib>
#include <utility>

#include "base/logging.h"

namespace speech_decoder {

SearchBuffer::~SearchBuffer() { std::free(buffer_); }

void SearchBuffer::Resize(size_t bytes) {
  std::free(buffer_);
  buffer_ = nullptr;
  if (bytes > 0) {
    buffer_ = static_cast<char*>(std::malloc(bytes));
    CHECK(buffer_ != nullptr) << bytes;
  }
  write_ = 0;
  capacity_ = bytes;
  count_ = 0;
}

void SearchBuffer::Grow(size_t bytes) {
  // Starting from the present capacity keeps growth geometric: capacity 3 with nothing written and
  // 8 more bytes wanted goes to 6, then 12.
  size_t grown = capacity_ == 0 ? write_ + bytes : capacity_;
  while (grown - write_ < bytes) grown *= 2;
  buffer_ = static_cast<char*>(std::realloc(buffer_, grown));
  CHECK(buffer_ != nullptr) << grown;
  capacity_ = grown;
}

void SearchBuffer::Swap(SearchBuffer* other) {
  std::swap(buffer_, other->buffer_);
  std::swap(write_, other->write_);
  std::swap(capacity_, other->capacity_);
  std::swap(count_, other->count_);
}

}  // namespace speech_decoder
