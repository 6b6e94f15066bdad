// An InputStream over bytes in memory, which it does not own.
#ifndef SPEECH_MICRO_DATA_MEMORY_IO_STREAM_H_
#define SPEECH_MICRO_DATA_MEMORY_IO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "speech/micro/data/input_stream.h"

namespace speech_data {

// The caller's bytes must outlive the stream. pos_ may move beyond size_, so the readers compare
// the two before subtracting or indexing.
class MemoryInputStream : public InputStream {
 public:
  MemoryInputStream(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  bool Read(void* dst, size_t n) override {
    if (n == 0) return true;
    // The first test keeps size_ - pos_ from wrapping around after a skip past the end.
    if (pos_ > size_ || n > size_ - pos_) return false;
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  uint8_t Peek() override { return pos_ < size_ ? data_[pos_] : 0xFF; }
  bool Skip(size_t n) override {
    // Refuses only a wrap of pos_: with 20 bytes, Skip(100) succeeds and BytesLeft then gives 0.
    if (n > SIZE_MAX - pos_) return false;
    pos_ += n;
    return true;
  }
  size_t Tell() override { return pos_; }
  uint64_t BytesLeft() override { return pos_ >= size_ ? 0 : size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace speech_data

#endif  // SPEECH_MICRO_DATA_MEMORY_IO_STREAM_H_
