// Messages of the MicroData readers: native log lines at error priority in
// the form of every other line, "source:line text".
#ifndef SPEECH_MICRO_DATA_LOG_H_
#define SPEECH_MICRO_DATA_LOG_H_

#include <functional>
#include <string>

#include "base/logging.h"

namespace speech_data {

// printf-style; logs the text as formatted at error severity, as written at
// `file` (without its extension) and `line`.
void LogErrorAt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test support: sees the formatted text of each message before it is logged,
// so a test tells the readers' messages from the rest of the log. Pass
// nullptr to remove it.
using LogErrorHook = std::function<void(const std::string& text)>;
void SetLogErrorHook(LogErrorHook hook);

}  // namespace speech_data

// LogError(format, ...): LogErrorAt at the caller's source position. Called
// as speech_data::LogError(...) or, inside the namespace, LogError(...); a
// file that imports the name imports LogErrorAt.
#define LogError(...) LogErrorAt(BASE_LOG_FILE, __LINE__, __VA_ARGS__)

#endif  // SPEECH_MICRO_DATA_LOG_H_
