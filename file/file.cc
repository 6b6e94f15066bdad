#include "file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace file {

Status GetContents(const std::string& path, std::string* contents,
                   Options /*options*/) {
  if (contents == nullptr) return Status::Failed();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Status::Failed();
  std::string buffer;
  char chunk[1 << 16];
  bool failed = false;
  while (true) {
    const size_t n = std::fread(chunk, 1, sizeof(chunk), f);
    buffer.append(chunk, n);
    if (n < sizeof(chunk)) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);  // Nothing was written, so a failing close loses nothing.
  if (failed) return Status::Failed();
  contents->swap(buffer);
  return Status::OK();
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
