// An InputStream over a local file, read through a buffer of fixed capacity.
#ifndef SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_
#define SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_

#include <cstdio>
#include <memory>

#include "speech/micro/data/input_stream.h"

namespace speech_data {

// Small reads are served from the buffer; a read at least as long as the
// buffer goes straight from the file into the caller's memory. The file is
// opened with mode "rb" when the stream is created and closed when it is
// destroyed. A file that cannot be opened gives a stream on which every read
// fails (is_open() false); the reason is in the native log.
class LocalInputStream : public InputStream {
 public:
  LocalInputStream(const char* path, size_t buffer_capacity);
  ~LocalInputStream() override;
  LocalInputStream(const LocalInputStream&) = delete;
  LocalInputStream& operator=(const LocalInputStream&) = delete;

  bool is_open() const { return fp_ != nullptr; }

  bool Read(void* dst, size_t n) override;
  uint8_t Peek() override;
  bool Skip(size_t n) override;
  size_t Tell() override { return tell_; }
  uint64_t BytesLeft() override;

 private:
  size_t Buffered() const { return end_ - pos_; }

  const size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  // Next unread byte and end of the buffered bytes; pos_ == 0 means the
  // buffer is empty.
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t tell_ = 0;
  uint64_t file_size_ = 0;
  FILE* fp_ = nullptr;
};

}  // namespace speech_data

#endif  // SPEECH_MICRO_DATA_LOCAL_IO_STREAM_H_
