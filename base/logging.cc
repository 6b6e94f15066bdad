#include "base/logging.h"

#include <cstdio>
#include <cstdlib>

#include "base/android_log.h"

namespace base_logging {

std::atomic<int> g_verbosity{0};

int AndroidPriority(int severity) {
  static const int kPriorities[6] = {7, 6, 5, 4, 3, 2};
  int s = severity;
  if (s > 3) s = 3;
  if (s < -2) s = -2;
  return kPriorities[3 - s];
}

const char* Basename(const char* path) {
  const char* slash = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') slash = p;
  }
  return slash != nullptr ? slash + 1 : path;
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : file_(file != nullptr ? file : ""), line_(line), severity_(severity) {
  base_name_ = Basename(file_.c_str());
  stream_.setf(std::ios_base::showbase);
}

LogMessage::~LogMessage() {
  Flush();
  if (severity_ == FATAL) abort();
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  const std::string text = stream_.str();
  // "%s:%i %s\n" with the base name, the line and the collected text.
  std::string line;
  line.reserve(text.size() + 32);
  line.append(base_name_);
  line.push_back(':');
  line.append(std::to_string(line_));
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  __android_log_write(AndroidPriority(severity_), kLogTag, line.c_str());
  std::fprintf(stderr, "%s : %s", kLogTag, line.c_str());
  if (severity_ == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");
  }
}

FatalLogMessage::FatalLogMessage(const char* file, int line,
                                 std::string_view condition)
    : LogMessage(file, line, FATAL) {
  stream() << "Check failed: " << condition << " ";
}

FatalLogMessage::~FatalLogMessage() {
  Flush();
  abort();
}

void MakeCheckOpValueString(std::ostream* os, const char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<unsigned short>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const signed char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<short>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const unsigned char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<unsigned short>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t&) {
  (*os) << "nullptr";
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext) {
  stream_ << exprtext << " (";
}

std::ostream* CheckOpMessageBuilder::ForVar2() {
  stream_ << " vs. ";
  return &stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  stream_ << ")";
  return new std::string(stream_.str());
}

}  // namespace base_logging
