// The byte source every MicroData structure is read from, with the reader of
// primitive arrays that all structures share.
#ifndef SPEECH_MICRO_DATA_INPUT_STREAM_H_
#define SPEECH_MICRO_DATA_INPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace speech_data {

// A forward-only stream of bytes. One thread reads it; nothing is locked.
class InputStream {
 public:
  virtual ~InputStream() = default;

  // Delivers exactly n bytes into dst, or fails.
  virtual bool Read(void* dst, size_t n) = 0;
  // The next byte without consuming it; 0xFF when nothing more can be read.
  virtual uint8_t Peek() = 0;
  // Consumes n bytes without delivering them. Skipping past the end may
  // succeed; the next read then fails.
  virtual bool Skip(size_t n) = 0;
  // Bytes delivered or skipped since the stream was created.
  virtual size_t Tell() = 0;
  // An upper bound of the bytes still readable, so that a count read from a
  // broken file is refused before anything is allocated for it.
  virtual uint64_t BytesLeft() { return UINT64_MAX; }

  // Reads `count` elements of `width` bytes into a new buffer aligned to
  // `alignment`, after skipping to the next stream offset that is a multiple
  // of the alignment. A count of 0 sets *out to null and consumes nothing.
  // On success *out owns the buffer (release with FreeArray); on failure
  // *out is null and the reason is in the native log.
  bool ReadPrimitiveArray(void** out, uint64_t count, size_t width,
                          size_t alignment);
};

// Largest primitive array a structure may hold, in bytes.
inline constexpr uint64_t kMaxArrayBytes = 0x7fffffff;

// 16-byte-aligned buffers of the arrays and matrices of every structure.
void* AllocateArray(size_t bytes);
void FreeArray(void* array);

}  // namespace speech_data

#endif  // SPEECH_MICRO_DATA_INPUT_STREAM_H_
