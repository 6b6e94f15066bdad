// A growable byte buffer holding the tokens of one frame: an append-only
// stream that is rewound, not freed, between frames. The entries written
// into it are laid out by the search spaces; the buffer only offers typed
// appends and unaligned reads and writes at byte offsets.
//
// Every append may move the data, so callers keep offsets, never pointers,
// across appends.
#ifndef SPEECH_DECODER2_INTERNAL_SEARCH_BUFFER_H_
#define SPEECH_DECODER2_INTERNAL_SEARCH_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace speech_decoder {

class SearchBuffer {
 public:
  SearchBuffer() = default;
  ~SearchBuffer();
  SearchBuffer(const SearchBuffer&) = delete;
  SearchBuffer& operator=(const SearchBuffer&) = delete;

  // Frees the data and allocates `bytes` (none for 0); the buffer is empty.
  void Resize(size_t bytes);
  // Makes room for `bytes` more: the capacity doubles until they fit (an
  // empty buffer takes exactly what it needs first). Content is kept.
  void Reserve(size_t bytes) {
    if (capacity_ - write_ < bytes) Grow(bytes);
  }
  // Rewinds to the start; the entry count becomes 0.
  void Reset() {
    write_ = 0;
    count_ = 0;
  }

  // A state pointer: one more entry.
  void AppendState(const void* state) {
    Append(state);
    ++count_;
  }
  // A state named by its index in the caller's record array: one more
  // entry.
  void AppendStateIndex(int32_t index) {
    Append(index);
    ++count_;
  }
  void AppendInt32(int32_t value) { Append(value); }
  // An arc header: int16 position, int16 count.
  void AppendArcHeader(int16_t position, int16_t count) {
    const int16_t pair[2] = {position, count};
    Append(pair);
  }
  // The end of a state entry: the pair (-1, -1).
  void AppendTerminator() { AppendArcHeader(-1, -1); }
  // Uninitialised room for n records of `record_size` bytes; returns the
  // offset of the first.
  size_t AppendRaw(size_t n, size_t record_size) {
    const size_t bytes = n * record_size;
    Reserve(bytes);
    const size_t offset = write_;
    write_ += bytes;
    return offset;
  }

  // Drops the last `bytes` bytes (the caller adjusts the count when it
  // removes a state pointer).
  void Shrink(size_t bytes) { write_ -= bytes; }
  void DecrementCount() { --count_; }
  // Ends the buffer at `bytes` with `count` entries, after the caller wrote
  // up to there through data() within the capacity (Reserve first).
  void SetEnd(size_t bytes, int32_t count) {
    write_ = bytes;
    count_ = count;
  }
  void Swap(SearchBuffer* other);

  template <typename T>
  T Load(size_t offset) const {
    T value;
    std::memcpy(&value, buffer_ + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void Store(size_t offset, const T& value) {
    std::memcpy(buffer_ + offset, &value, sizeof(T));
  }

  char* data() { return buffer_; }
  const char* data() const { return buffer_; }
  size_t size() const { return write_; }
  size_t capacity() const { return capacity_; }
  int32_t count() const { return count_; }

 private:
  template <typename T>
  void Append(const T& value) {
    Reserve(sizeof(T));
    std::memcpy(buffer_ + write_, &value, sizeof(T));
    write_ += sizeof(T);
  }

  void Grow(size_t bytes);

  char* buffer_ = nullptr;
  size_t write_ = 0;
  size_t capacity_ = 0;
  int32_t count_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_SEARCH_BUFFER_H_
