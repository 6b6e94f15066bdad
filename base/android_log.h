// The Android log sink. On Android this is liblog; elsewhere the engine
// carries a small replacement (android_log.cc) with the same one call.
#ifndef BASE_ANDROID_LOG_H_
#define BASE_ANDROID_LOG_H_

#include <functional>

// Android log priorities.
enum {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
};

extern "C" int __android_log_write(int prio, const char* tag, const char* text);

namespace base_logging {

// Off Android, each log entry is written to standard error as the line
// "P/tag: text" (P the priority's letter: V, D, I, W, E, F), and the same
// line is appended to the file named by the environment variable
// SPEECH_ANDROID_LOG_FILE, if set. An entry is always one line: line breaks
// inside its text, with the indentation after them, become one space.
// OpenFst's own messages, which its library writes to std::cerr, become
// entries too: "ERROR: text" is logged as "openfst:0 text" at error
// priority (and INFO, WARNING, FATAL likewise); other writes to std::cerr
// pass through unchanged.
// Tests install a capture hook that sees every entry as it was given (line
// breaks and all); pass nullptr to remove it.
using AndroidLogHook =
    std::function<void(int prio, const char* tag, const char* text)>;
void SetAndroidLogHook(AndroidLogHook hook);

}  // namespace base_logging

#endif  // BASE_ANDROID_LOG_H_
