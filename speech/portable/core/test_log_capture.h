// Test helper: captures the Android log entries written while it lives.
#ifndef SPEECH_PORTABLE_CORE_TEST_LOG_CAPTURE_H_
#define SPEECH_PORTABLE_CORE_TEST_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/android_log.h"

namespace speech {

// Installs a log hook on construction and collects the priority and text of each hook call, in
// order, until destruction. The hook holds this, so the object can be neither copied nor moved,
// and the destructor clears the hook rather than restoring an earlier one.
class TestLogCapture {
 public:
  struct Entry {
    int priority;
    std::string text;
  };

  TestLogCapture() {
    base_logging::SetAndroidLogHook(
        [this](int priority, const char*, const char* text) {
          entries_.push_back({priority, text});
        });
  }
  ~TestLogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  TestLogCapture(const TestLogCapture&) = delete;
  TestLogCapture& operator=(const TestLogCapture&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  void Clear() { entries_.clear(); }

  // Every captured line, joined.
  std::string Text() const {
    std::string all;
    // Adds no separator: "a" and "b" give "ab".
    for (const Entry& e : entries_) all += e.text;
    return all;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_CORE_TEST_LOG_CAPTURE_H_
