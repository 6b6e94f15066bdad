// The phone recognizer's logging back end: clamped severities, verbose
// priorities, capture targets, errno texts, "Must be non-null", and the hooks
// it gives Abseil's raw log when the library loads.
#include <absl/base/config.h>
#include <absl/base/internal/raw_logging.h>
#include <absl/debugging/stacktrace.h>
#include <absl/debugging/symbolize.h>
#include <absl/synchronization/mutex.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "base/phone_logging.h"

// The raw-log hooks are internal Abseil interfaces; their form is that of
// this release.
static_assert(ABSL_LTS_RELEASE_VERSION == 20220623,
              "the raw-log hooks are written for Abseil 20220623");

namespace base_logging {
namespace {

// Log sinks: none is ever added in this library, so dispatch finds the list
// empty. The outer lock covers a whole dispatch, the inner one the sends.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogMessageData& data) = 0;
  virtual void WaitTillSent() {}
};

struct SinkList {
  absl::Mutex outer;
  absl::Mutex inner;
  std::vector<LogSink*> sinks;
};

SinkList& Sinks() {
  static SinkList* sinks = new SinkList;
  return *sinks;
}

// Set while this thread runs a sink, so a sink that logs does not recurse.
thread_local bool in_sink_call = false;

void DispatchToLogSinks(const LogMessageData& data) {
  SinkList& list = Sinks();
  absl::MutexLock outer(&list.outer);
  if (list.sinks.empty()) return;
  {
    absl::MutexLock inner(&list.inner);
    for (LogSink* sink : list.sinks) sink->Send(data);
  }
  for (LogSink* sink : list.sinks) sink->WaitTillSent();
}

int ClampSeverity(int severity) {
  if (severity < INFO) return INFO;
  if (severity > FATAL) return ERROR;
  return severity;
}

std::string ErrnoText(int error) {
  char buf[256];
  buf[0] = '\0';
  // The GNU form returns the text, in buf or a static string.
  const char* text = strerror_r(error, buf, sizeof(buf));
  if (text == nullptr || *text == '\0') {
    std::snprintf(buf, sizeof(buf), "Unknown error %d", error);
    text = buf;
  }
  return text;
}

std::atomic<bool> symbolize_stack_traces{true};
std::atomic<StackDumpHook> stack_dump_hook{nullptr};

}  // namespace

const char* SeverityName(int severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  return severity >= 0 && severity <= 3 ? kNames[severity] : "UNKNOWN";
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno),
      data_(new LogMessageData),
      buffer_(&text_),
      stream_(&buffer_) {
  SetLocation(file, line);
  data_->severity = ClampSeverity(severity);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  data_->timestamp_seconds = now.tv_sec;
  data_->timestamp_nanos = static_cast<int32_t>(now.tv_nsec);
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &data_->local_time);
  stream_.setf(std::ios_base::showbase);
}

LogMessage::~LogMessage() {
  Flush();
  if (data_->severity == FATAL) abort();
  errno = saved_errno_;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  if (append_errno_) {
    text_.append(": ");
    text_.append(ErrnoText(saved_errno_));
    text_.append(" [");
    text_.append(std::to_string(saved_errno_));
    text_.append("]");
  }
  if (capture_vector_ != nullptr) {
    capture_vector_->push_back(text_);
    return;
  }
  if (capture_string_ != nullptr) *capture_string_ = text_;
  data_->text = text_;
  std::string line;
  line.reserve(text_.size() + 32);
  line.append(data_->base_name);
  line.push_back(':');
  line.append(std::to_string(data_->line));
  line.push_back(' ');
  line.append(text_);
  line.push_back('\n');
  SendToAndroidLog(data_->severity, data_->verbosity, kLogTag, line);
  if (!in_sink_call) {
    in_sink_call = true;
    DispatchToLogSinks(*data_);
    in_sink_call = false;
  }
}

VerboseLogMessage::VerboseLogMessage(const char* file, int line, int level)
    : LogMessage(file, line, INFO) {
  SetVerbosity(level);
}

void CheckNotNullFailed(const char* file, int line, const char* expression) {
  LogMessageFatal message("base/logging", 1439);
  message.SetLocation(file, line);
  message.stream() << "Check failed: '" << expression << "' Must be non-null";
}

void SendToAndroidLog(int severity, int verbosity, const char* tag,
                      const std::string& line) {
  int priority;
  if (severity >= WARNING) {
    priority = severity + 4;
  } else if (verbosity <= 0) {
    priority = ANDROID_LOG_INFO;
  } else if (verbosity == 1) {
    priority = ANDROID_LOG_DEBUG;
  } else {
    priority = ANDROID_LOG_VERBOSE;
  }
  // The Android log stand-in copies it to standard error off Android.
  __android_log_write(priority, tag, line.c_str());
  if (severity == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, tag, "terminating.\n");
  }
}

void RouteInternalLog(absl::LogSeverity severity, const char* file, int line,
                      const std::string& message) {
  LogMessage log("base/logging", 1957, ClampSeverity(static_cast<int>(severity)));
  log.SetLocation(file, line);
  log.stream() << message;
}

const char* RawBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buf, int* buf_size) {
  timeval now;
  gettimeofday(&now, nullptr);
  // No local-time converter is installed: month, day, hour and minute are 0
  // and the seconds field carries the seconds since the epoch.
  const int month = 0, day = 0, hour = 0, minute = 0;
  const int second = static_cast<int>(now.tv_sec);
  const int n = std::snprintf(
      *buf, static_cast<size_t>(*buf_size),
      "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] RAW: ",
      SeverityName(static_cast<int>(severity))[0], month, day, hour, minute,
      second, static_cast<long>(now.tv_usec),
      static_cast<unsigned>(syscall(SYS_gettid)), RawBaseName(file), line);
  if (n >= 0 && n < *buf_size) {
    *buf += n;
    *buf_size -= n;
  }
  return true;
}

void WriteToStderr(const char* text, void* /*arg*/) {
  const int saved = errno;
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) break;
    text += written;
    left -= static_cast<size_t>(written);
  }
  errno = saved;
}

void RawLogAbortHook(const char* /*file*/, int /*line*/, const char* /*buf_start*/,
                     const char* /*prefix_end*/, const char* /*buf_end*/) {
  WriteStackTrace(1, WriteToStderr, nullptr);
  abort();
}

namespace {

// Start-up: the sink locks, then Abseil's internal log, then the raw-log
// hooks. Abseil keeps the first hook of each kind it is given.
struct InstallLogging {
  InstallLogging() {
    Sinks();
    absl::raw_logging_internal::RegisterInternalLogFunction(RouteInternalLog);
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(RawLogAbortHook);
  }
};
InstallLogging install_logging;

}  // namespace
}  // namespace base_logging

void WriteStackTrace(int skip, StackTraceWriter writer, void* arg) {
  constexpr int kMaxFrames = 32;
  void* pcs[kMaxFrames];
  const int depth = absl::GetStackTrace(pcs, kMaxFrames, skip);
  const bool symbolize = base_logging::symbolize_stack_traces.load();
  for (int i = 0; i < depth; ++i) {
    char line[1024];
    if (symbolize) {
      char symbol[1024];
      const char* name = "(unknown)";
      // The return address may already belong to the next statement's
      // function; the byte before it is inside the call.
      if (absl::Symbolize(static_cast<char*>(pcs[i]) - 1, symbol, sizeof(symbol)) ||
          absl::Symbolize(pcs[i], symbol, sizeof(symbol))) {
        name = symbol;
      }
      std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", "    ", 18, pcs[i], name);
    } else {
      std::snprintf(line, sizeof(line), "%s@ %*p\n", "    ", 18, pcs[i]);
    }
    writer(line, arg);
  }
  if (StackDumpHook hook = base_logging::stack_dump_hook.load()) {
    hook(pcs, depth, writer, arg);
  }
}

void SetStackTraceSymbolization(bool on) { base_logging::symbolize_stack_traces = on; }

void SetStackDumpHook(StackDumpHook hook) { base_logging::stack_dump_hook = hook; }
