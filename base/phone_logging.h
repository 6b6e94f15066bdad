// The phone recognizer's logging back end beyond base/logging.h: the Android
// log sink with verbose priorities, the routing of Abseil's internal log, the
// raw-log hooks and the stack dump. They are installed when the library
// loads; the macros of base/logging.h reach the rest.
#ifndef BASE_PHONE_LOGGING_H_
#define BASE_PHONE_LOGGING_H_

#include <absl/base/log_severity.h>

#include <string>

namespace base_logging {

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for other values.
const char* SeverityName(int severity);

// Writes `line` to the Android log under `tag` and to standard error.
// WARNING and above get priority severity + 4; INFO gets 4 at verbosity 0 or
// unset (-1), 3 at verbosity 1 and 2 above that. FATAL adds "terminating.\n".
void SendToAndroidLog(int severity, int verbosity, const char* tag,
                      const std::string& line);

// Abseil's internal log, routed through LogMessage (FATAL aborts).
void RouteInternalLog(absl::LogSeverity severity, const char* file, int line,
                      const std::string& message);

// The raw-log prefix "<S>MMDD hh:mm:ss.uuuuuu <tid> <file>:<line>] RAW: ".
// Without a local-time converter (none is installed) month, day, hour and
// minute are 0 and the seconds field holds the seconds since the epoch.
bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buf, int* buf_size);
// Dumps the stack to standard error and aborts.
void RawLogAbortHook(const char* file, int line, const char* buf_start,
                     const char* prefix_end, const char* buf_end);
// The part of `path` after the last '/' or '\'.
const char* RawBaseName(const char* path);

// Writes `text` to standard error, keeping errno.
void WriteToStderr(const char* text, void* arg);

}  // namespace base_logging

using StackTraceWriter = void (*)(const char* text, void* arg);
using StackDumpHook = void (*)(void* const* pcs, int depth,
                               StackTraceWriter writer, void* arg);

// Writes up to 32 frames of the caller's stack, skipping `skip` frames above
// the caller, one "    @ <pc>  <symbol>\n" line each (without the symbol
// when symbolization is off), then calls the stack-dump hook if one is set.
void WriteStackTrace(int skip, StackTraceWriter writer, void* arg);
// Symbolization of stack dumps, on by default.
void SetStackTraceSymbolization(bool on);
void SetStackDumpHook(StackDumpHook hook);

#endif  // BASE_PHONE_LOGGING_H_
