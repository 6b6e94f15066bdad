#include "speech/portable/core/mmap_handle.h"

// OpenFst's mapped file comes through the light nlp_fst header, after
// base/logging.h, which takes over OpenFst's logging macros (the fatal
// checks' texts carry this file's line numbers).
#include "base/logging.h"
#include "speech/portable/fst/nlp_fst_light.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ios>
#include <new>
#include <utility>

#include "base/once.h"
#include "speech/portable/core/interrupted_callback.h"

namespace speech {
namespace {

base::OnceControl page_size_once{base::kOnceInit};
uint64_t page_size = 0;

void InitPageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  page_size = size > 0 ? static_cast<uint64_t>(size) : 4096;
}

Res OpenError(const char* what, const std::string& path) {
  return Res(MMAP_READ_ERROR, what + path);
}

}  // namespace

MMapHandle::MMapHandle() : size_(0) {}

MMapHandle::~MMapHandle() = default;

void MMapHandle::Close() {
  mapped_file_.reset();
  size_ = 0;
}

const char* MMapHandle::data() const {
  return mapped_file_ != nullptr
             ? static_cast<const char*>(mapped_file_->data())
             : nullptr;
}

void MMapHandle::Swap(MMapHandle* other) {
  std::swap(mapped_file_, other->mapped_file_);
  std::swap(size_, other->size_);
}

// Touching one byte per page makes the system load the page; the sum is
// returned only so that the reads cannot be optimized away. The stop callback
// is asked at offsets that are multiples of 100 (with 4096-byte pages: offset
// 0, then every 25th page). Other threads may read the same bytes meanwhile;
// the walk only reads.
// Prefetch on a handle without bytes is a misuse and stops the process; an
// opened empty file simply has no pages to touch.
uint32_t MMapHandle::Prefetch(const InterruptedCallback* stop) const {
  if (mapped_file_ != nullptr && size_ == 0) return 0;
  const char* bytes = data();
  if (bytes == nullptr) {
    // The region pointer may itself be null here, so the check is spelled out
    // with the text of the condition it stands for.
    ::base_logging::FatalLogMessage(BASE_LOG_FILE, __LINE__,
                                    "mapped_file_->data() != nullptr");
  }
  base::CallOnce(&page_size_once, InitPageSize);
  const auto start = std::chrono::steady_clock::now();
  uint32_t sum = 0;
  uint64_t pages = 0;
  for (uint64_t offset = 0; offset < size_; offset += page_size) {
    sum += static_cast<unsigned char>(bytes[offset]);
    ++pages;
    if (stop != nullptr && offset % 100 == 0 && stop->IsInterrupted()) break;
  }
  // A verbose diagnostic (the phone recognizer enables it per source file).
  VLOG(1) << "touched " << pages << " pages in "
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count()
          << " ms" << " acc=" << sum;
  return sum;
}

namespace {

// What a path that is not a regular file is instead.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

Res MMapHandle::Open(const std::string& path) {
  Close();
  // Only regular files have a size to map; a directory or a device would
  // report a meaningless size and could make the read fallback exhaust
  // memory.
  struct stat st;
  const bool found = stat(path.c_str(), &st) == 0;
  if (found && !S_ISREG(st.st_mode)) {
    return OpenError("Can't open: ",
                     path + ": " + FileKind(st.st_mode) + ", not a regular file");
  }
  char buffer[4096];
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer, sizeof(buffer));
  in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    return OpenError("Can't open: ", path + (found ? ": not readable" : ": not found"));
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end < 0) return OpenError("Can't seek to end: ", path);
  const uint64_t size = static_cast<uint64_t>(end);
  in.seekg(0, std::ios::beg);
  if (!in) return OpenError("Can't seek to start: ", path);
  std::unique_ptr<fst::MappedFile> region;
  try {
    // Nothing to map in an empty file: the system would refuse the mapping
    // and OpenFst would log that and read instead.
    region.reset(size == 0 ? fst::MappedFile::Allocate(0)
                           : fst::MappedFile::Map(&in, /*memorymap=*/true, path,
                                                  static_cast<size_t>(size)));
  } catch (const std::bad_alloc&) {
    // The read fallback could not get a buffer for the whole file.
  }
  if (region == nullptr) return OpenError("Can't map or read file ", path);
  mapped_file_ = std::move(region);
  size_ = size;
  return Res::OK();
}

}  // namespace speech
