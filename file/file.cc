#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace file {

Status GetContentsAtMost(const std::string& path, uint64_t max_bytes,
                         std::string* contents) {
  if (contents == nullptr) return Status::Failed();
  // Non-blocking, so that opening a FIFO with no writer does not wait; the
  // flag means nothing for the regular file that is then read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::Failed();
  // The opened file itself is checked, so a path swapped after a check of
  // the name cannot slip a device in.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > max_bytes) {
    close(fd);
    return Status::Failed();
  }
  std::string buffer;
  try {
    buffer.resize(static_cast<size_t>(st.st_size));
  } catch (const std::exception&) {  // bad_alloc or length_error
    close(fd);
    return Status::Failed();
  }
  // A file that shrank since fstat gives fewer bytes; one that grew is read
  // up to its size at open.
  size_t done = 0;
  bool failed = false;
  while (done < buffer.size()) {
    const ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);  // Nothing was written, so a failing close loses nothing.
  if (failed) return Status::Failed();
  buffer.resize(done);
  contents->swap(buffer);
  return Status::OK();
}

Status GetContents(const std::string& path, std::string* contents,
                   Options /*options*/) {
  return GetContentsAtMost(path, UINT64_MAX, contents);
}

Status IsRegularFile(const std::string& path) {
  struct stat st;
  return Status(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

Status SetContents(const std::string& path, std::string_view contents,
                   Options /*options*/) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Status::Failed();
  const size_t written =
      contents.empty() ? 0
                       : std::fwrite(contents.data(), 1, contents.size(), f);
  // The stream is buffered: a write error (a full disk, say) may only show
  // when the buffer is flushed at close, so the close decides as well.
  const bool closed = std::fclose(f) == 0;
  return Status(written == contents.size() && closed);
}

Status ReplaceContents(const std::string& path, std::string_view contents) {
  // A link is followed, so that the file it names is replaced and the link
  // stays; anything but a regular file (a device, a FIFO, a directory) is
  // refused rather than replaced by one.
  std::string target = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Status::Failed();
    target = resolved;
    std::free(resolved);
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Status::Failed();
  // Beside the target, so that the rename stays within one file system; the
  // process id and a counter keep writers of one path apart.
  static std::atomic<uint64_t> counter{0};
  const std::string temporary = target + ".tmp" + std::to_string(getpid()) + "." +
                                std::to_string(counter.fetch_add(1));
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Failed();
  size_t done = 0;
  bool failed = false;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A write error may only show at close (a full disk on some file systems).
  if (close(fd) != 0) failed = true;
  if (failed || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return Status::Failed();
  }
  return Status::OK();
}

Status Exists(const std::string& path) {
  return Status(access(path.c_str(), F_OK) == 0);
}

Status IsDirectory(const std::string& path) {
  struct stat st;
  return Status(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string Basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string Dirname(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash));
}

}  // namespace file
