// A growing byte buffer that the bit writers fill.
#ifndef UTIL_CODING_CODER_H_
#define UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>

#include "base/logging.h"

class CodingBuffer {
 public:
  // An empty buffer over the shared static empty storage; the first write
  // allocates.
  CodingBuffer();
  // An owned heap buffer with room for `capacity` bytes.
  explicit CodingBuffer(size_t capacity);
  ~CodingBuffer();
  CodingBuffer(const CodingBuffer&) = delete;
  CodingBuffer& operator=(const CodingBuffer&) = delete;

  void PutByte(uint8_t byte);
  // Stores `word` little-endian, as eight bytes.
  void PutWord64(uint64_t word);

  // Bytes written so far.
  size_t length() const {
    CHECK(buf_ <= limit_);
    return static_cast<size_t>(buf_ - begin_);
  }
  const uint8_t* data() const { return begin_; }

 private:
  // Makes room for `n` more bytes, doubling the capacity as needed.
  void EnsureRoom(size_t n);

  uint8_t* begin_;
  uint8_t* buf_;    // Write position.
  uint8_t* limit_;  // End of the storage.
  bool owned_;
};

#endif  // UTIL_CODING_CODER_H_
