/*
 * Gathers one statement's text in a stream and acts on it in the destructor, when the statement
 * ends: first the capture hook, then, depending on severity and class, the Android log and abort.
 * Derived destructors run before the base one, so captured_ keeps the base from handing the same
 * message on twice. The hook and its mutex are shared by all messages.
 */
#include "camtrack/base/logging.h"

#include <cstdlib>
#include <mutex>

#include "base/android_log.h"

namespace camtrack {
namespace {

constexpr char kLogTag[] = "native";

// Allocated on first use and not deleted, so a message logged from a static destructor at exit
// still finds a live mutex.
std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
LogCaptureHook& Hook() {
  static LogCaptureHook* hook = new LogCaptureHook;
  return *hook;
}

}  // namespace

const char* Basename(const char* path) {
  if (path == nullptr) return "";
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

std::string_view SourceName(const char* path) {
  std::string_view base(Basename(path));
  // The view points into path, so path must outlive it; LogMessage copies it into source_.
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

void SetLogCaptureHook(LogCaptureHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

LogMessage::LogMessage(const char* file, int line)
    : LogMessage(file, line, INFO) {}

LogMessage::LogMessage(const char* file, int line, int severity)
    : source_(SourceName(file)), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  Capture();
  if (severity_ > ERROR) {
    SendToLog();
    if (severity_ == FATAL) abort();
  }
}

void LogMessage::Capture() {
  if (captured_) return;
  captured_ = true;
  // The hook runs with this non-recursive mutex held, so it must not log or call SetLogCaptureHook
  // itself.
  std::lock_guard<std::mutex> lock(HookMutex());
  if (Hook()) Hook()(severity_, source_.c_str(), line_, stream_.str());
}

void LogMessage::SendToLog() {
  const std::string text = stream_.str();
  // "%s:%i %s\n": source, line, text.
  std::string line;
  line.reserve(text.size() + 32);
  line.append(source_);
  line.push_back(':');
  line.append(std::to_string(line_));
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  __android_log_write(ANDROID_LOG_FATAL, kLogTag, line.c_str());
  __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");
}

// FATAL is lowered to ERROR because the base destructor still runs afterwards and would abort on
// FATAL.
LogMessageWritten::LogMessageWritten(const char* file, int line, int severity)
    : LogMessage(file, line, severity < FATAL ? severity : ERROR) {}

LogMessageWritten::~LogMessageWritten() {
  Capture();
  const std::string line = source_ + ":" + std::to_string(line_) + " " +
                           stream_.str() + "\n";
  const int priority = severity_ == ERROR     ? ANDROID_LOG_ERROR
                       : severity_ == WARNING ? ANDROID_LOG_WARN
                                              : ANDROID_LOG_INFO;
  __android_log_write(priority, kLogTag, line.c_str());
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {}

// Aborting here means the base destructor is not reached, so the capture and the write must both
// happen first.
LogMessageFatal::~LogMessageFatal() {
  Capture();
  SendToLog();
  abort();
}

}  // namespace camtrack
