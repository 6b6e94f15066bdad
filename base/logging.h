// Logging and checks: LOG, VLOG, VLOG_IS_ON, CHECK, CHECK_op, CHECK_NOTNULL,
// LOG_EVERY_N, LOG_EVERY_N_SEC.
//
// A message is collected in a stream with its source file, line and severity
// and, when the statement ends, written as one line "base:line text\n" to the
// Android log under the tag "native" and copied to standard error. FATAL
// messages and failed checks abort after the line is written.
//
// The code shared by the two speech libraries is compiled once, so these
// macros expand the same way in both. What differs between the libraries
// (severity handling, verbose levels, the non-null text, hooks) lives in the
// out-of-line functions of one back end per library: base/logging.cc for the
// speech engine, base/phone_logging.cc with base/vlog_is_on.cc for the phone
// recognizer. Each binary links exactly one back end.
//
// OpenFst defines global LOG/VLOG/CHECK macros and a global LogMessage; its
// header is included first and the macros are taken over here, so OpenFst's
// inline code logs through this facility too.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <fst/log.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#undef LOG
#undef VLOG
#undef CHECK
#undef CHECK_EQ
#undef CHECK_NE
#undef CHECK_LT
#undef CHECK_LE
#undef CHECK_GT
#undef CHECK_GE
#undef DCHECK
#undef DCHECK_EQ
#undef DCHECK_NE
#undef DCHECK_LT
#undef DCHECK_LE
#undef DCHECK_GT
#undef DCHECK_GE

namespace base_logging {

// Severities. Verbose levels are negative: VLOG(n) logs at severity -n.
enum Severity : int32_t {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  FATAL = 3,
};

// The tag of every entry in the Android log.
inline constexpr const char kLogTag[] = "native";

// Android log priority of a severity in the speech engine: table
// {7,6,5,4,3,2} at 3 - clamp(s).
int AndroidPriority(int severity);

// The text after the last '/', or the whole path.
const char* Basename(const char* path);

// The record of one message, filled when it is created.
struct LogMessageData {
  const char* full_file_name = "";  // as passed by the caller
  const char* base_name = "";       // after the last '/'
  int line = 0;
  int severity = INFO;
  int64_t timestamp_seconds = 0;  // wall clock at creation
  int32_t timestamp_nanos = 0;
  std::tm local_time{};           // broken-down local time of the timestamp
  std::string_view text;          // the finished text, set by Flush
  int verbosity = -1;             // VLOG level, -1 for other messages
};

// One log statement.
class LogMessage {
 public:
  // Appends everything written to the stream to the message text.
  class MessageStreamBuffer : public std::streambuf {
   public:
    explicit MessageStreamBuffer(std::string* text) : text_(text) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    std::string* text_;
  };

  LogMessage(const char* file, int line);  // INFO
  LogMessage(const char* file, int line, int severity);
  ~LogMessage();  // Flushes; aborts when the severity is FATAL.
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  // Writes "Check failed: " + condition + " " and returns this message.
  LogMessage& StreamCheckFailed(std::string_view condition);
  // Marks a VLOG message: stores max(0, level) as its verbosity.
  void SetVerbosity(int level);
  // Moves the message to another source position (its base name follows).
  void SetLocation(const char* file, int line);
  // Appends ": <errno text> [<errno>]" of the errno saved at construction.
  void set_append_errno(bool append) { append_errno_ = append; }
  // The finished text goes to *messages and nothing is logged.
  void set_capture_vector(std::vector<std::string>* messages) { capture_vector_ = messages; }
  // The finished text is also copied to *text.
  void set_capture_string(std::string* text) { capture_string_ = text; }

  const LogMessageData& data() const { return *data_; }
  int saved_errno() const { return saved_errno_; }

 protected:
  void Flush();

 private:
  int saved_errno_;
  std::unique_ptr<LogMessageData> data_;
  std::string text_;
  MessageStreamBuffer buffer_;
  std::ostream stream_;
  bool append_errno_ = false;
  std::vector<std::string>* capture_vector_ = nullptr;
  std::string* capture_string_ = nullptr;
  bool flushed_ = false;
};

class InfoLogMessage : public LogMessage {
 public:
  InfoLogMessage(const char* file, int line) : LogMessage(file, line, INFO) {}
};

// A VLOG(level) message.
class VerboseLogMessage : public LogMessage {
 public:
  VerboseLogMessage(const char* file, int line, int level);
};

// Ends every CHECK and LOG(FATAL): flushes and aborts.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Starts "Check failed: " + condition + " ".
  LogMessageFatal(const char* file, int line, std::string_view condition);
  [[noreturn]] ~LogMessageFatal();

  // A fatal message whose text begins "Check failed: " + condition + " ".
  static LogMessageFatal FromCheckResult(const char* file, int line,
                                         std::string_view condition) {
    return LogMessageFatal(file, line, condition);
  }
};
using FatalLogMessage = LogMessageFatal;

// Turns any streamable expression into void so LOG can sit in a ternary.
struct Voidify {
  void operator&(std::ostream&) {}
};

// The verbose-level cache of one VLOG call site. It is constant-initialized,
// so a site needs no guard; IsEnabled belongs to the back end.
class VLogSite {
 public:
  // Low 16 bits: the generation the cache is valid for; bits 16..31: the
  // site's level, -32768 for "the global level". The initial value matches
  // no generation.
  static constexpr int32_t kUnresolved = 0;

  constexpr VLogSite() : cache_(kUnresolved) {}
  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  bool IsEnabled(int level, const char* file);
  std::atomic<int32_t>& cache() { return cache_; }

 private:
  std::atomic<int32_t> cache_;
};

// The speech engine's verbosity: VLOG(n) for n > 0 logs only when it has been
// raised (nothing in the engine raises it). Defined by the engine back end.
extern std::atomic<int> g_verbosity;

// The file name the macros pass: the path with its extension removed, so a
// line reads "matcher:171 ..." for matcher.h or matcher.cc.
class SourceFile {
 public:
  constexpr explicit SourceFile(const char* path) : buf_{} {
    std::size_t n = 0;
    while (path[n] != '\0') ++n;
    std::size_t end = n;
    for (std::size_t i = n; i > 0; --i) {
      char c = path[i - 1];
      if (c == '/') break;
      if (c == '.') { end = i - 1; break; }
    }
    if (end >= sizeof(buf_)) end = sizeof(buf_) - 1;
    for (std::size_t i = 0; i < end; ++i) buf_[i] = path[i];
    buf_[end] = '\0';
  }
  constexpr const char* c_str() const { return buf_; }

 private:
  char buf_[256];
};

// --- CHECK_op support -------------------------------------------------------

// Operand printing: null pointers print "nullptr"; characters print quoted
// when printable (32..126) and as "unsigned char value N" otherwise.
template <typename T>
void MakeCheckOpValueString(std::ostream* os, const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      (*os) << "nullptr";
      return;
    }
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char> ||
                  std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, signed char> ||
                  std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, unsigned char>) {
      (*os) << v;
    } else {
      (*os) << static_cast<const void*>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    (*os) << static_cast<std::underlying_type_t<T>>(v);
  } else {
    (*os) << v;
  }
}
void MakeCheckOpValueString(std::ostream* os, const char& v);
void MakeCheckOpValueString(std::ostream* os, const signed char& v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v);
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t& v);

// Builds "<exprtext> (<v1> vs. <v2>)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  std::ostream* ForVar1() { return &stream_; }
  std::ostream* ForVar2();
  std::string* NewString();

 private:
  std::ostringstream stream_;
};

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder comb(exprtext);
  MakeCheckOpValueString(comb.ForVar1(), v1);
  MakeCheckOpValueString(comb.ForVar2(), v2);
  return comb.NewString();
}

// Holds the failure text of a CHECK_op (null on success).
struct CheckOpString {
  CheckOpString(std::string* str) : str_(str) {}  // NOLINT
  explicit operator bool() const { return str_ != nullptr; }
  std::string* str_;
};

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                                   \
  template <typename T1, typename T2>                                         \
  inline std::string* name##Impl(const T1& v1, const T2& v2,                  \
                                 const char* exprtext) {                      \
    if (v1 op v2) return nullptr;                                             \
    return MakeCheckOpString(v1, v2, exprtext);                               \
  }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
BASE_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(Check_LT, <)
BASE_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#undef BASE_DEFINE_CHECK_OP_IMPL

// CHECK_NOTNULL's failure; the text differs between the libraries.
[[noreturn]] void CheckNotNullFailed(const char* file, int line,
                                     const char* expression);

// CHECK_NOTNULL: fatal on null; returns the value.
template <typename T>
T CheckNotNull(const char* file, int line, const char* expression, T&& t) {
  if (t == nullptr) CheckNotNullFailed(file, line, expression);
  return std::forward<T>(t);
}

// LOG_EVERY_N's per-site counter: true on the 1st, (n+1)-th, (2n+1)-th
// call; never when n is 0. Concurrent calls are counted exactly.
class LogEveryNState {
 public:
  bool ShouldLog(int n);

 private:
  std::atomic<uint32_t> counter_{0};
};

// LOG_EVERY_N_SEC's per-site state: true on the first call and then on the
// first call after each interval of `seconds` has passed (monotonic clock).
class LogEveryNSecState {
 public:
  bool ShouldLog(double seconds);

 private:
  std::atomic<uint32_t> counter_{0};
  std::atomic<int64_t> next_log_time_cycles_{0};
};

}  // namespace base_logging

#define BASE_LOG_FILE (::base_logging::SourceFile(__FILE__).c_str())

#define LOG(severity)                                                        \
  ::base_logging::LogMessage(BASE_LOG_FILE, __LINE__,                         \
                             ::base_logging::severity)                        \
      .stream()

// Each expansion owns one static site.
#define BASE_VLOG_SITE()                                                     \
  ([]() -> ::base_logging::VLogSite* {                                       \
    static ::base_logging::VLogSite site;                                    \
    return &site;                                                            \
  }())

#define VLOG_IS_ON(n) (BASE_VLOG_SITE()->IsEnabled((n), __FILE__))

#define VLOG(n)                                                              \
  !VLOG_IS_ON(n) ? (void)0                                                   \
                 : ::base_logging::Voidify() &                               \
                       ::base_logging::VerboseLogMessage(BASE_LOG_FILE, __LINE__, (n)) \
                           .stream()

#define LOG_IF(severity, condition)                                          \
  !(condition) ? (void)0 : ::base_logging::Voidify() & LOG(severity)

#define CHECK(condition)                                                     \
  while (!(condition))                                                       \
  ::base_logging::FatalLogMessage(BASE_LOG_FILE, __LINE__, #condition).stream()

#define BASE_CHECK_OP(name, op, val1, val2)                                  \
  while (::base_logging::CheckOpString _result =                             \
             ::base_logging::name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  ::base_logging::FatalLogMessage(BASE_LOG_FILE, __LINE__, *_result.str_).stream()

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(Check_EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(Check_NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(Check_LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(Check_LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(Check_GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(Check_GT, >, val1, val2)

#define CHECK_NOTNULL(val)                                                   \
  ::base_logging::CheckNotNull(BASE_LOG_FILE, __LINE__, #val, (val))

// Debug checks compile away in optimized builds, but still type-check.
#ifdef NDEBUG
#define DCHECK(condition) while (false) CHECK(condition)
#define DCHECK_EQ(a, b) while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) while (false) CHECK_NE(a, b)
#define DCHECK_LE(a, b) while (false) CHECK_LE(a, b)
#define DCHECK_LT(a, b) while (false) CHECK_LT(a, b)
#define DCHECK_GE(a, b) while (false) CHECK_GE(a, b)
#define DCHECK_GT(a, b) while (false) CHECK_GT(a, b)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#endif

// Logs on the 1st, (n+1)-th, (2n+1)-th pass of this statement; never when
// n is 0.
#define BASE_LOG_CONCAT_(a, b) a##b
#define BASE_LOG_CONCAT(a, b) BASE_LOG_CONCAT_(a, b)
#define LOG_EVERY_N(severity, n)                                             \
  static ::base_logging::LogEveryNState BASE_LOG_CONCAT(log_every_n_, __LINE__); \
  if (BASE_LOG_CONCAT(log_every_n_, __LINE__).ShouldLog(n))                 \
  LOG(severity)

// Logs on the first pass and then at most once per `seconds`.
#define LOG_EVERY_N_SEC(severity, seconds)                                   \
  static ::base_logging::LogEveryNSecState BASE_LOG_CONCAT(log_every_n_sec_, __LINE__); \
  if (BASE_LOG_CONCAT(log_every_n_sec_, __LINE__).ShouldLog(seconds))       \
  LOG(severity)

#endif  // BASE_LOGGING_H_
