#include "camtrack/base/raw_logging.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/stringprintf.h"

namespace camtrack {

void RawLog(int severity, const char* file, int line, const char* format, ...) {
  if (severity < FATAL) return;
  char buffer[1024];
  int n = std::snprintf(buffer, sizeof(buffer), "[%s : %d] RAW: ",
                        Basename(file), line);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof(buffer)) - 1) n = sizeof(buffer) - 1;
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(buffer + n, sizeof(buffer) - n, format, ap);
  va_end(ap);
  if (m < 0) m = 0;
  size_t total = static_cast<size_t>(n) + static_cast<size_t>(m);
  if (total > sizeof(buffer) - 1) total = sizeof(buffer) - 1;
  // write(2) directly: no stdio buffer, no allocation.
  size_t done = 0;
  while (done < total) {
    const ssize_t w = write(STDERR_FILENO, buffer + done, total - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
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
