// Linux stand-in for liblog's __android_log_write, and the routing of
// OpenFst's own messages into it.
#include "base/android_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace base_logging {
namespace {

std::mutex& HookMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
AndroidLogHook& Hook() {
  static AndroidLogHook* hook = new AndroidLogHook;
  return *hook;
}

char PriorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The text of one entry as one line: each run of line breaks inside it,
// with the indentation that follows, becomes one space; trailing line
// breaks become one final '\n'.
std::string OneLine(const char* text) {
  std::string_view rest(text);
  bool ends_with_break = false;
  while (!rest.empty() && IsLineBreak(rest.back())) {
    rest.remove_suffix(1);
    ends_with_break = true;
  }
  std::string line;
  line.reserve(rest.size() + 1);
  for (size_t i = 0; i < rest.size();) {
    if (!IsLineBreak(rest[i])) {
      line.push_back(rest[i++]);
      continue;
    }
    while (i < rest.size() && (IsLineBreak(rest[i]) || rest[i] == ' ' || rest[i] == '\t')) ++i;
    line.push_back(' ');
  }
  if (ends_with_break) line.push_back('\n');
  return line;
}

// OpenFst's compiled code logs to std::cerr, each message a line that starts
// with its severity ("ERROR: ..."), and offers no hook. The stream buffer
// below replaces std::cerr's at load and turns each such line into a log
// entry "openfst:0 text" (OpenFst names no source line) with the severity's
// priority; everything else passes through to the original buffer as it
// comes. Each thread's text is held apart until its line ends, so lines of
// threads writing at once are not mixed; the buffer keeps no put area and no
// state outside the thread's own.
struct OpenFstSeverity {
  std::string_view marker;
  int priority;
};
constexpr OpenFstSeverity kOpenFstSeverities[] = {
    {"INFO: ", ANDROID_LOG_INFO},
    {"WARNING: ", ANDROID_LOG_WARN},
    {"ERROR: ", ANDROID_LOG_ERROR},
    {"FATAL: ", ANDROID_LOG_FATAL},
};
constexpr char kOpenFstSource[] = "openfst:0 ";

void WriteOpenFstEntry(int priority, std::string_view text) {
  std::string entry(kOpenFstSource);
  entry.append(text);
  entry.push_back('\n');
  __android_log_write(priority, "native", entry.c_str());
}

// The part of a line a thread has written so far.
struct PendingLine {
  enum Mode { kUndecided, kPassThrough, kOpenFst };

  ~PendingLine() {
    // A thread that ends in the middle of a line: what it wrote still shows.
    if (mode == kOpenFst) {
      WriteOpenFstEntry(priority, std::string_view(text).substr(marker_size));
    } else if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }

  std::string text;  // undecided or OpenFst text of the current line
  Mode mode = kUndecided;
  int priority = ANDROID_LOG_INFO;
  size_t marker_size = 0;
};

PendingLine& ThisThreadsLine() {
  thread_local PendingLine line;
  return line;
}

class OpenFstLineRouter : public std::streambuf {
 public:
  explicit OpenFstLineRouter(std::streambuf* next) : next_(next) {}
  std::streambuf* next() const { return next_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Add(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Add(std::string_view(&ch, 1));
    return c;
  }
  // Text that may still become an OpenFst line is held until its line ends;
  // the rest has already gone through.
  int sync() override { return next_->pubsync(); }

 private:
  void Add(std::string_view s) {
    PendingLine& line = ThisThreadsLine();
    while (!s.empty()) {
      if (line.mode == PendingLine::kPassThrough) {
        const size_t end = s.find('\n');
        const size_t n = end == std::string_view::npos ? s.size() : end + 1;
        next_->sputn(s.data(), static_cast<std::streamsize>(n));
        s.remove_prefix(n);
        if (end != std::string_view::npos) line.mode = PendingLine::kUndecided;
        continue;
      }
      const size_t end = s.find('\n');
      const size_t n = end == std::string_view::npos ? s.size() : end;
      line.text.append(s.data(), n);
      s.remove_prefix(n);
      if (line.mode == PendingLine::kUndecided) Decide(&line);
      if (line.mode == PendingLine::kPassThrough) {
        // What was held goes out with its line's end, in one write.
        if (!s.empty()) {
          line.text.push_back('\n');
          s.remove_prefix(1);
          line.mode = PendingLine::kUndecided;
        }
        next_->sputn(line.text.data(), static_cast<std::streamsize>(line.text.size()));
        line.text.clear();
        continue;
      }
      if (s.empty()) return;  // the line goes on in a later write
      s.remove_prefix(1);     // its '\n'
      if (line.mode == PendingLine::kOpenFst) {
        WriteOpenFstEntry(line.priority,
                          std::string_view(line.text).substr(line.marker_size));
      } else {
        // A line as short as a marker's beginning, such as "ERROR" alone.
        line.text.push_back('\n');
        next_->sputn(line.text.data(), static_cast<std::streamsize>(line.text.size()));
      }
      line.text.clear();
      line.mode = PendingLine::kUndecided;
    }
  }

  // OpenFst's once the text starts with a marker; passed through once it
  // can no longer become one.
  static void Decide(PendingLine* line) {
    const std::string_view text(line->text);
    bool may_become_marker = false;
    for (const OpenFstSeverity& s : kOpenFstSeverities) {
      if (text.substr(0, s.marker.size()) == s.marker) {
        line->mode = PendingLine::kOpenFst;
        line->priority = s.priority;
        line->marker_size = s.marker.size();
        return;
      }
      if (s.marker.substr(0, text.size()) == text) may_become_marker = true;
    }
    if (!may_become_marker) line->mode = PendingLine::kPassThrough;
  }

  std::streambuf* const next_;
};

// Installed when the library loads, before any thread of it can write, and
// taken out again when it unloads if nothing has replaced it since.
class OpenFstLogInstaller {
 public:
  OpenFstLogInstaller() : router_(std::cerr.rdbuf()) { std::cerr.rdbuf(&router_); }
  ~OpenFstLogInstaller() {
    if (std::cerr.rdbuf() == &router_) {
      std::cerr.flush();
      std::cerr.rdbuf(router_.next());
    }
  }

 private:
  OpenFstLineRouter router_;
};
OpenFstLogInstaller open_fst_log_installer;

}  // namespace

void SetAndroidLogHook(AndroidLogHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace base_logging

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  using namespace base_logging;
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    if (Hook()) Hook()(prio, tag, text);
  }
  // One entry is one line, "E/tag: text", the same on standard error and in
  // the file, as the Android log shows an entry on one line. The whole line
  // goes out in one write, so that lines of threads logging at once do not
  // interleave.
  const std::string body = OneLine(text);
  std::string line;
  line.reserve(std::strlen(tag) + body.size() + 5);
  line.push_back(PriorityLetter(prio));
  line.push_back('/');
  line.append(tag);
  line.append(": ");
  line.append(body);
  if (line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  const char* path = std::getenv("SPEECH_ANDROID_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  return 1;
}
