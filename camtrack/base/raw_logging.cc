#include "camtrack/base/raw_logging.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/stringprintf.h"

namespace camtrack {

namespace {

// write(2) directly: no stdio buffer, no allocation.
void WriteAll(const char* text, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(STDERR_FILENO, text + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

void RawLog(int severity, const char* file, int line, const char* format, ...) {
  if (severity < FATAL) return;
  // The line every fatal message has, "F/native: source:line text", cut to
  // fit with its '\n' in the buffer.
  char buffer[1024];
  constexpr int kRoom = static_cast<int>(sizeof(buffer)) - 1;  // for '\n'
  const std::string_view source = SourceName(file);
  int n = std::snprintf(buffer, kRoom, "F/native: %.*s:%d ",
                        static_cast<int>(source.size()), source.data(), line);
  if (n < 0) n = 0;
  if (n > kRoom - 1) n = kRoom - 1;
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(buffer + n, static_cast<size_t>(kRoom - n), format, ap);
  va_end(ap);
  if (m < 0) m = 0;
  size_t total = static_cast<size_t>(n) + static_cast<size_t>(m);
  if (total > static_cast<size_t>(kRoom) - 1) total = static_cast<size_t>(kRoom) - 1;
  buffer[total++] = '\n';
  WriteAll(buffer, total);
  static const char kTerminating[] = "F/native: terminating.\n";
  WriteAll(kTerminating, sizeof(kTerminating) - 1);
  abort();
}

std::string ErrnoText(int errnum) {
  const int saved = errno;
  char buf[100];
  buf[0] = '\0';
  // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(errnum, buf, sizeof(buf));
#else
  const char* text = strerror_r(errnum, buf, sizeof(buf)) == 0 ? buf : nullptr;
#endif
  std::string result;
  if (text == nullptr || text[0] == '\0') {
    result = base::StringPrintf("Error number %d", errnum);
  } else {
    result = text;
  }
  errno = saved;
  return result;
}

}  // namespace camtrack
