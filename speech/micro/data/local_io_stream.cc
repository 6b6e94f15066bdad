/*
 * Reads a file front to back through a private buffer: pos_ and end_ bound its unread bytes, and
 * tell_ counts what callers have consumed. Read and Skip drain the buffer first, because the file
 * position already lies beyond it, and go to the file for the rest. BytesLeft compares tell_ with
 * the size taken at opening.
 */
#include "speech/micro/data/local_io_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "speech/micro/data/log.h"

namespace speech_data {

// Two slots are the minimum because Peek leaves slot 0 unused; with one slot it would request zero
// bytes and report the end.
LocalInputStream::LocalInputStream(const char* path, size_t buffer_capacity)
    : capacity_(buffer_capacity < 2 ? 2 : buffer_capacity),
      buffer_(new unsigned char[capacity_]) {
  fp_ = std::fopen(path, "rb");
  if (fp_ == nullptr) {
    LogError("Failed to open %s for read: Error %d", path, errno);
    return;
  }
  // This stream does its own buffering; without stdio's, bulk reads go
  // straight from the file into their arrays.
  std::setvbuf(fp_, nullptr, _IONBF, 0);
  struct stat st;
  if (fstat(fileno(fp_), &st) == 0 && S_ISREG(st.st_mode)) {
    file_size_ = static_cast<uint64_t>(st.st_size);
  } else {
    file_size_ = UINT64_MAX;
  }
}

LocalInputStream::~LocalInputStream() {
  if (fp_ != nullptr) std::fclose(fp_);
}

bool LocalInputStream::Read(void* dst, size_t n) {
  if (n == 0) return true;
  if (fp_ == nullptr) return false;
  unsigned char* out = static_cast<unsigned char*>(dst);
  // With capacity 8 and bytes 3 to 6 buffered, a 12-byte read copies those 4 and takes the other 8
  // directly from the file.
  const size_t from_buffer = n < Buffered() ? n : Buffered();
  if (from_buffer != 0) {
    std::memcpy(out, buffer_.get() + pos_, from_buffer);
    pos_ += from_buffer;
    tell_ += from_buffer;
    if (pos_ == end_) pos_ = end_ = 0;
    out += from_buffer;
    n -= from_buffer;
    if (n == 0) return true;
  }
  if (n < capacity_) {
    const size_t got = std::fread(buffer_.get(), 1, capacity_, fp_);
    if (got < n) {
      pos_ = end_ = 0;
      return false;
    }
    std::memcpy(out, buffer_.get(), n);
    if (got == n) {
      pos_ = end_ = 0;
    } else {
      // n is at least 1 here, so pos_ cannot be 0 while bytes remain buffered.
      pos_ = n;
      end_ = got;
    }
    tell_ += n;
    return true;
  }
  if (std::fread(out, 1, n, fp_) != n) return false;
  tell_ += n;
  return true;
}

uint8_t LocalInputStream::Peek() {
  if (fp_ == nullptr) return 0xFF;
  if (Buffered() == 0) {
    // Kept after the first slot, so that position 0 still means empty.
    const size_t got = std::fread(buffer_.get() + 1, 1, capacity_ - 1, fp_);
    if (got == 0) {
      pos_ = end_ = 0;
      return 0xFF;
    }
    pos_ = 1;
    end_ = 1 + got;
  }
  return buffer_[pos_];
}

bool LocalInputStream::Skip(size_t n) {
  if (fp_ == nullptr) return false;
  const size_t from_buffer = n < Buffered() ? n : Buffered();
  pos_ += from_buffer;
  if (pos_ == end_) pos_ = end_ = 0;
  const size_t rest = n - from_buffer;
  if (rest > static_cast<size_t>(INT64_MAX)) return false;
  // A nonzero rest means the buffer is used up, so the seek starts right after its last byte.
  if (rest != 0 && fseeko(fp_, static_cast<off_t>(rest), SEEK_CUR) != 0) {
    return false;
  }
  tell_ += n;
  return true;
}

uint64_t LocalInputStream::BytesLeft() {
  if (fp_ == nullptr) return 0;
  if (file_size_ == UINT64_MAX) return UINT64_MAX;
  return tell_ >= file_size_ ? 0 : file_size_ - tell_;
}

}  // namespace speech_data
