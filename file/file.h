// Whole-file and path helpers.
//
// Thin wrappers over the C library; nothing is cached. The helpers that can
// fail return a file::Status that only tells success: callers that need a
// reason build their own status.
#ifndef FILE_FILE_H_
#define FILE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace file {

// Options of the helpers; no helper looks at the value.
using Options = int;
inline Options Defaults() { return 0; }

// Success or failure, without a message.
class Status {
 public:
  explicit Status(bool ok) : ok_(ok) {}
  static Status OK() { return Status(true); }
  static Status Failed() { return Status(false); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Reads the whole file (binary) into *contents. Only a regular file is read
// (after following links): a directory, a FIFO or a device such as /dev/zero
// fails, so that a path naming a stream that never ends cannot exhaust
// memory. No more than the size the file had when it was opened is read. On
// failure (the file is not a regular file or cannot be opened or read, no
// buffer for it can be had, or contents is null) *contents is left
// unchanged.
Status GetContents(const std::string& path, std::string* contents,
                   Options options = Defaults());

// GetContents of a file of at most max_bytes bytes; a larger file fails
// before anything is read.
Status GetContentsAtMost(const std::string& path, uint64_t max_bytes,
                         std::string* contents);

// ok when the path names a regular file (after following links). Readers
// that open a path with a stream of their own check this first.
Status IsRegularFile(const std::string& path);

// Creates or truncates the file and writes contents to it (binary). Success
// means the file was opened and every byte reached it.
Status SetContents(const std::string& path, std::string_view contents,
                   Options options = Defaults());

// Writes contents to a new file beside path and renames it over path, so
// that a reader that has the old file open or memory-mapped keeps the old
// bytes (a rename never changes an open file) and nobody sees a half-written
// one. Use it for every file a reader may map. The file has the mode of a new
// file (0666 less the umask); a link at path is followed (the file it names
// is replaced, the link stays). A path naming anything but a regular file (a
// device, a FIFO, a directory) fails. On failure the file is unchanged and
// the temporary is removed.
Status ReplaceContents(const std::string& path, std::string_view contents);

// ok when the path can be accessed (it exists).
Status Exists(const std::string& path);

// ok when the path exists and is a directory.
Status IsDirectory(const std::string& path);

// The part after the last '/', or the whole path when it has none.
std::string Basename(std::string_view path);

// The part before the last '/', or "" when it has none.
std::string Dirname(std::string_view path);

}  // namespace file

#endif  // FILE_FILE_H_
