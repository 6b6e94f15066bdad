// The speech engine's logging back end: severities as given (verbose levels
// are negative), one process-wide verbosity, and "'…' Must be non NULL".
#include "base/logging.h"

#include <cerrno>
#include <cstdlib>

#include "base/android_log.h"

namespace base_logging {

std::atomic<int> g_verbosity{0};

LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno),
      data_(new LogMessageData),
      buffer_(&text_),
      stream_(&buffer_) {
  data_->full_file_name = file != nullptr ? file : "";
  data_->base_name = Basename(data_->full_file_name);
  data_->line = line;
  data_->severity = severity;
  stream_.setf(std::ios_base::showbase);
}

LogMessage::~LogMessage() {
  Flush();
  if (data_->severity == FATAL) abort();
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  data_->text = text_;
  // "%s:%i %s\n" with the base name, the line and the collected text.
  std::string line;
  line.reserve(text_.size() + 32);
  line.append(data_->base_name);
  line.push_back(':');
  line.append(std::to_string(data_->line));
  line.push_back(' ');
  line.append(text_);
  line.push_back('\n');
  // The Android log stand-in copies it to standard error off Android.
  __android_log_write(AndroidPriority(data_->severity), kLogTag, line.c_str());
  if (data_->severity == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");
  }
}

// VLOG(n) logs at severity -n.
VerboseLogMessage::VerboseLogMessage(const char* file, int line, int level)
    : LogMessage(file, line, -level) {}

bool VLogSite::IsEnabled(int level, const char* /*file*/) {
  return level <= g_verbosity.load(std::memory_order_relaxed);
}

void CheckNotNullFailed(const char* file, int line, const char* expression) {
  LogMessageFatal message(file, line);
  message.stream() << "Check failed: '" << expression << "' Must be non NULL ";
}

}  // namespace base_logging
