// The parts of base/logging.h that are the same in both speech libraries:
// the message stream, CHECK_op texts, fatal messages and the every-N
// counters. The rest is defined by the library's back end.
#include "base/logging.h"

#include <chrono>
#include <cstdlib>

namespace base_logging {

const char* Basename(const char* path) {
  const char* slash = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') slash = p;
  }
  // The result points into path, so it is valid only as long as path is.
  return slash != nullptr ? slash + 1 : path;
}

int AndroidPriority(int severity) {
  static const int kPriorities[6] = {7, 6, 5, 4, 3, 2};
  int s = severity;
  // The clamp to -2..3 keeps the index within 0..5: severity 1 reads index 2, priority 5, while -5
  // becomes -2 and reads index 5, priority 2.
  if (s > 3) s = 3;
  if (s < -2) s = -2;
  return kPriorities[3 - s];
}

std::streamsize LogMessage::MessageStreamBuffer::xsputn(const char* s,
                                                        std::streamsize n) {
  text_->append(s, static_cast<size_t>(n));
  return n;
}

LogMessage::MessageStreamBuffer::int_type
LogMessage::MessageStreamBuffer::overflow(int_type c) {
  // The buffer has no put area, so characters written singly arrive here one by one; not_eof keeps
  // the result from looking like a failed write.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    text_->push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

LogMessage::LogMessage(const char* file, int line) : LogMessage(file, line, INFO) {}

LogMessage& LogMessage::StreamCheckFailed(std::string_view condition) {
  stream_ << "Check failed: " << condition << " ";
  return *this;
}

void LogMessage::SetVerbosity(int level) {
  // -1 marks messages that are not VLOGs, so a negative level is stored as 0.
  data_->verbosity = level < 0 ? 0 : level;
}

void LogMessage::SetLocation(const char* file, int line) {
  // Only the pointer is kept, so file must outlive the message. Null becomes "" because Basename
  // reads up to the terminator.
  data_->full_file_name = file != nullptr ? file : "";
  data_->base_name = Basename(data_->full_file_name);
  data_->line = line;
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 std::string_view condition)
    : LogMessage(file, line, FATAL) {
  StreamCheckFailed(condition);
}

LogMessageFatal::~LogMessageFatal() {
  // abort() does not return, so the base destructor never runs and the text would be lost without
  // this Flush.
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
  // Closes a text such as "code < 0 (5 vs. 0)", so both operands must be written by now. The
  // caller owns the new string.
  stream_ << ")";
  return new std::string(stream_.str());
}

bool LogEveryNState::ShouldLog(int n) {
  const uint32_t old = counter_.fetch_add(1, std::memory_order_relaxed);
  // Tests the count before this call: with n = 100, calls 1, 101 and 201 see 0, 100 and 200.
  // Checking n > 0 first avoids a remainder by zero.
  return n > 0 && old % static_cast<uint32_t>(n) == 0;
}

bool LogEveryNSecState::ShouldLog(double seconds) {
  counter_.fetch_add(1, std::memory_order_relaxed);
  // A monotonic clock in nanoseconds stands for the cycle counter.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = next_log_time_cycles_.load(std::memory_order_relaxed);
  // A failed exchange reloads next, so the time is tested again against a deadline that another
  // thread may just have set, and racing callers do not all log.
  do {
    if (now <= next) return false;
  } while (!next_log_time_cycles_.compare_exchange_weak(
      next,
      now + static_cast<int64_t>(seconds * 1e9),
      std::memory_order_relaxed));
  return true;
}

}  // namespace base_logging
