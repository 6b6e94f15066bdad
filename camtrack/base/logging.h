// Logging and checks of the camera library: LOG, CHECK, CHECK_NOTNULL.
//
// Messages are collected in a stream, but only FATAL ones (and LOG_WRITTEN
// ones) are written: when a FATAL message ends, its line "source:line text\n"
// (source: the file's base name without its extension, as in the speech
// libraries) goes to the Android log (tag "native", priority fatal),
// "terminating.\n" follows, and the process aborts. Off Android the log is
// standard error and the file SPEECH_ANDROID_LOG_FILE names
// (base/android_log.h), each line as "F/native: source:line text". Messages
// below FATAL are formatted and dropped; a test can see them through the
// capture hook.
#ifndef CAMTRACK_BASE_LOGGING_H_
#define CAMTRACK_BASE_LOGGING_H_

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace camtrack {

// Severities.
enum LogSeverity : int {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  FATAL = 3,
};

// The text after the last '/', or the whole path.
const char* Basename(const char* path);

// The base name up to its last '.': "director" for "core/director.cc".
std::string_view SourceName(const char* path);

// One log statement.
class LogMessage {
 public:
  LogMessage(const char* file, int line);  // INFO
  LogMessage(const char* file, int line, int severity);
  // Hands the text to the capture hook; writes it and aborts when FATAL.
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  // Writes the collected text as a fatal line to the Android log, then
  // "terminating.\n".
  void SendToLog();

 protected:
  // Hands the message to the capture hook, once.
  void Capture();

  std::string source_;  // SourceName of the file
  int line_;
  int severity_;
  std::ostringstream stream_;
  bool captured_ = false;
};

// A message below FATAL that is written all the same, for a condition the
// app must hear of: the line "source:line text\n" goes to the Android log with
// the severity's priority (tag "native"). Nothing aborts.
class LogMessageWritten : public LogMessage {
 public:
  LogMessageWritten(const char* file, int line, int severity);
  ~LogMessageWritten();
};

// A FATAL message; its end never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  [[noreturn]] ~LogMessageFatal();
};

// Test support: sees every message, of any severity, when its statement
// ends and before it is dropped or written, with the SourceName of its file.
// Pass nullptr to remove it.
using LogCaptureHook = std::function<void(int severity, const char* source,
                                          int line, const std::string& text)>;
void SetLogCaptureHook(LogCaptureHook hook);

// Turns a stream expression into void so a check can sit in a ternary.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

// The value when it is not null; otherwise a fatal message made of text.
template <typename T>
T CheckNotNull(const char* file, int line, const char* text, T&& value) {
  if (value == nullptr) {
    LogMessageFatal(file, line).stream() << text;
  }
  return std::forward<T>(value);
}

}  // namespace camtrack

#define LOG(severity) \
  ::camtrack::LogMessage(__FILE__, __LINE__, ::camtrack::severity).stream()

#define LOG_WRITTEN(severity) \
  ::camtrack::LogMessageWritten(__FILE__, __LINE__, ::camtrack::severity).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::camtrack::LogVoidify() & LOG(severity)

// On failure: "Check failed: <condition> " followed by what the caller streams.
#define CHECK(condition)                                             \
  (condition) ? (void)0                                              \
              : ::camtrack::LogVoidify() &                           \
                    ::camtrack::LogMessageFatal(__FILE__, __LINE__)  \
                            .stream()                                \
                        << "Check failed: " #condition " "

#define CHECK_NOTNULL(value)                            \
  ::camtrack::CheckNotNull(__FILE__, __LINE__,          \
                           "'" #value "' Must be non NULL", (value))

#endif  // CAMTRACK_BASE_LOGGING_H_
