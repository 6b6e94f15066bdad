// Logging and checks: LOG, VLOG, CHECK, CHECK_op, CHECK_NOTNULL, LOG_EVERY_N.
//
// A message is collected in a stream with its source file, line and severity
// and, when the statement ends, written as one line "base:line text\n" to the
// Android log under the tag "native" and copied to standard error. FATAL
// messages and failed checks abort after the line is written.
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
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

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

// Android log priority of a severity: table {7,6,5,4,3,2} at 3 - clamp(s).
int AndroidPriority(int severity);

// The text after the last '/', or the whole path.
const char* Basename(const char* path);

// One log statement.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  ~LogMessage();  // Flushes; aborts when the severity is exactly FATAL.
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  void Flush();

 private:
  std::string file_;
  const char* base_name_;
  int32_t line_;
  std::ostringstream stream_;
  int32_t severity_;
  bool flushed_ = false;
};

class InfoLogMessage : public LogMessage {
 public:
  InfoLogMessage(const char* file, int line) : LogMessage(file, line, INFO) {}
};

class FatalLogMessage : public LogMessage {
 public:
  FatalLogMessage(const char* file, int line) : LogMessage(file, line, FATAL) {}
  // Starts "Check failed: " + condition + " ".
  FatalLogMessage(const char* file, int line, std::string_view condition);
  [[noreturn]] ~FatalLogMessage();

  // A fatal message whose text begins "Check failed: " + condition + " ".
  static FatalLogMessage FromCheckResult(const char* file, int line,
                                         std::string_view condition) {
    return FatalLogMessage(file, line, condition);
  }
};

// Turns any streamable expression into void so LOG can sit in a ternary.
struct Voidify {
  void operator&(std::ostream&) {}
};

// Verbose logging is off in this library: VLOG(n) for n > 0 logs only when
// the verbosity has been raised (nothing in the engine raises it).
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

// CHECK_NOTNULL: fatal "'<expr>' Must be non NULL" on null; returns the value.
template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (t == nullptr) {
    FatalLogMessage(file, line, names);
  }
  return std::forward<T>(t);
}

}  // namespace base_logging

#define BASE_LOG_FILE (::base_logging::SourceFile(__FILE__).c_str())

#define LOG(severity)                                                        \
  ::base_logging::LogMessage(BASE_LOG_FILE, __LINE__,                         \
                             ::base_logging::severity)                        \
      .stream()

#define VLOG_IS_ON(n) ((n) <= ::base_logging::g_verbosity.load(std::memory_order_relaxed))

#define VLOG(n)                                                              \
  !VLOG_IS_ON(n) ? (void)0                                                   \
                 : ::base_logging::Voidify() &                               \
                       ::base_logging::LogMessage(BASE_LOG_FILE, __LINE__, -(n)) \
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
  ::base_logging::CheckNotNull(BASE_LOG_FILE, __LINE__,                       \
                               "'" #val "' Must be non NULL", (val))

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
// n is 0. The per-site counter is a relaxed atomic, so concurrent passes are
// counted exactly.
#define BASE_LOG_CONCAT_(a, b) a##b
#define BASE_LOG_CONCAT(a, b) BASE_LOG_CONCAT_(a, b)
#define LOG_EVERY_N(severity, n)                                             \
  static std::atomic<int> BASE_LOG_CONCAT(log_every_n_, __LINE__){0};         \
  if (::base_logging::ShouldLogEveryN(&BASE_LOG_CONCAT(log_every_n_, __LINE__), (n))) \
  LOG(severity)

namespace base_logging {
inline bool ShouldLogEveryN(std::atomic<int>* counter, int n) {
  int old = counter->fetch_add(1, std::memory_order_relaxed);
  return n != 0 && old % n == 0;
}
}  // namespace base_logging

#endif  // BASE_LOGGING_H_
