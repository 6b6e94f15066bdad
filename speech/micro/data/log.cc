#include "speech/micro/data/log.h"

#include <cstdarg>
#include <string>

#include "base/android_log.h"
#include "base/stringprintf.h"

namespace speech_data {

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  base::StringAppendV(&text, format, args);
  va_end(args);
  __android_log_write(ANDROID_LOG_ERROR, kLogTag, text.c_str());
}

}  // namespace speech_data
