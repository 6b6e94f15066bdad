// Allocation-free logging of the camera library's lowest layer (locks,
// allocator, hooks). Only FATAL messages are written, to standard error
// alone, in the form of every fatal line: "F/native: source:line " and the
// message, at most 1023 bytes with its '\n', then "F/native: terminating.",
// then abort.
#ifndef CAMTRACK_BASE_RAW_LOGGING_H_
#define CAMTRACK_BASE_RAW_LOGGING_H_

#include <string>

#include "camtrack/base/logging.h"

namespace camtrack {

void RawLog(int severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// strerror_r's text of errnum, with errno preserved; "Error number %d" when
// the text is empty or the call fails.
std::string ErrnoText(int errnum);

}  // namespace camtrack

#define RAW_LOG(severity, ...) \
  ::camtrack::RawLog(::camtrack::severity, __FILE__, __LINE__, __VA_ARGS__)

// "Check <condition> failed: <message>".
#define RAW_CHECK(condition, message)                                  \
  do {                                                                 \
    if (!(condition)) {                                                \
      RAW_LOG(FATAL, "Check %s failed: %s", #condition, message);      \
    }                                                                  \
  } while (0)

#endif  // CAMTRACK_BASE_RAW_LOGGING_H_
