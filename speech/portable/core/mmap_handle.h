// speech::MMapHandle: one model file mapped into memory whole.
#ifndef SPEECH_PORTABLE_CORE_MMAP_HANDLE_H_
#define SPEECH_PORTABLE_CORE_MMAP_HANDLE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"

namespace fst {
class MappedFile;
}  // namespace fst

namespace speech {

class InterruptedCallback;

// Owns the bytes of one file, mapped read-only (or, when the system refuses
// the mapping, read into a buffer). The bytes start 16-byte aligned, so a
// chunk container laid over them has aligned chunk data. Nothing changes after
// Open, so any number of threads may read the bytes and call Prefetch.
class MMapHandle {
 public:
  MMapHandle();
  virtual ~MMapHandle();

  MMapHandle(const MMapHandle&) = delete;
  MMapHandle& operator=(const MMapHandle&) = delete;

  // Releases any mapping held, then maps the whole file at path. Only regular
  // files are mapped; an empty file opens with no bytes. Every failure is
  // speech::MMAP_READ_ERROR with one of "Can't open: ", "Can't seek to end: ",
  // "Can't seek to start: " or "Can't map or read file " followed by the
  // path (for "Can't open: ", then ": " and why: "a directory, not a regular
  // file", "a FIFO, ...", "a character device, ...", "not found", "not
  // readable"), and leaves the handle empty.
  Res Open(const std::string& path);

  // Releases the mapping; the handle is empty afterwards.
  void Close();

  // Reads one byte of every memory page, from offset 0 upwards, so that the
  // pages are resident before use, and returns the sum of those bytes. When
  // stop is not null it is asked at every touched offset that is a multiple
  // of 100 and the walk ends when it answers true. A handle that was never
  // opened is a fatal check failure; an opened empty file returns 0.
  uint32_t Prefetch(const InterruptedCallback* stop) const;

  // Exchanges the mapping and the size with other's.
  void Swap(MMapHandle* other);

  // The first byte, or null when the handle is empty or the file is empty.
  const char* data() const;
  // The file's size in bytes when it was opened; 0 when empty.
  uint64_t size() const { return size_; }
  // True after a successful Open, until Close.
  bool is_open() const { return mapped_file_ != nullptr; }

 private:
  std::unique_ptr<fst::MappedFile> mapped_file_;
  uint64_t size_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_CORE_MMAP_HANDLE_H_
