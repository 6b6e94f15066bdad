/*
 * Both variadic functions pass their arguments as a va_list to StringAppendV, which appends the
 * formatted text and records the pass count per thread.
 */
#include "base/stringprintf.h"

#include <cstdio>
#include <memory>

namespace base {
namespace {
thread_local int last_passes = 0;
}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char space[1024];
  va_list backup;
  // vsnprintf uses up the list it is given, so each pass works on its own copy of ap.
  va_copy(backup, ap);
  int result = vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);
  if (result < 0) {
    last_passes = 1;
    return;
  }
  // The result leaves out the terminator: 1023 still fits here, 1024 needs 1025 bytes.
  if (result < static_cast<int>(sizeof(space))) {
    last_passes = 1;
    dst->append(space, result);
    return;
  }
  last_passes = 2;
  const int length = result + 1;
  std::unique_ptr<char[]> buf(new char[length]);
  va_copy(backup, ap);
  result = vsnprintf(buf.get(), length, format, backup);
  va_end(backup);
  if (result >= 0 && result < length) dst->append(buf.get(), result);
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

int LastStringPrintfPassesForTest() { return last_passes; }

}  // namespace base
