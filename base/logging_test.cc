/*
 * Drives the log macros, message classes and text helpers and compares the exact text that comes
 * out. The fixture hooks the Android log, so a message goes from its stream, through the flush at
 * the end of its statement, into entries_, while captured standard error shows the copy made
 * beside it. Death tests run the fatal statement in a child process and match what that child
 * wrote to standard error. The hook and the verbosity are process-wide state, so a test that
 * changes one must put it back.
 */
#include "base/logging.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/android_log.h"
#include "base/stringprintf.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

// Holds copies of the tag and text, because the line that Flush hands to the log is a local string
// of Flush.
struct Entry {
  int prio;
  std::string tag;
  std::string text;
};

// Captures Android log entries for the life of the fixture.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAndroidLogHook([this](int prio, const char* tag, const char* text) {
      entries_.push_back({prio, tag, text});
    });
  }
  // The hook captured this, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetAndroidLogHook(nullptr); }
  std::vector<Entry> entries_;
};

TEST_F(LoggingTest, LineFormatPriorityAndStderrCopy) {
  struct Case {
    const char* file;
    int line;
    int severity;
    const char* text;
    int prio;
    const char* expected_line;
    const char* stderr_prefix;
  };
  // Severity 4 is clamped to priority 7 yet does not end the process, since ~LogMessage aborts
  // only when the severity equals FATAL (3). Severity 3 itself is therefore left to the death
  // tests.
  const Case cases[] = {
      {"a/b/c", 7, 0, "x", 4, "c:7 x\n", "I/native: "},
      {"plain", 12, 1, "warn", 5, "plain:12 warn\n", "W/native: "},
      {"dir/matcher", 171, 2, "SortedMatcher: Bad match type", 6,
       "matcher:171 SortedMatcher: Bad match type\n", "E/native: "},
      {"v/one", 1, -1, "d", 3, "one:1 d\n", "D/native: "},
      {"v/two", 2, -2, "v", 2, "two:2 v\n", "V/native: "},
      {"v/deep", 3, -5, "v5", 2, "deep:3 v5\n", "V/native: "},
      {"v/high", 4, 4, "above fatal", 7, "high:4 above fatal\n", "F/native: "},
  };
  for (const Case& c : cases) {
    entries_.clear();
    testing::internal::CaptureStderr();
    { LogMessage(c.file, c.line, c.severity).stream() << c.text; }
    // The message is a temporary that was flushed at the end of its statement, so its output is
    // complete by now.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(entries_.size(), 1u) << c.file;
    EXPECT_EQ(entries_[0].prio, c.prio) << c.file;
    EXPECT_EQ(entries_[0].tag, "native");
    EXPECT_EQ(entries_[0].text, c.expected_line);
    EXPECT_EQ(err, std::string(c.stderr_prefix) + c.expected_line);
  }
}

// The stand-in writes each entry as one line "P/tag: text", the same on
// standard error and in the file SPEECH_ANDROID_LOG_FILE names.
TEST(AndroidLogStandInTest, StderrAndFileGetTheSameLines) {
  struct Case {
    int prio;
    const char* tag;
    const char* text;
    const char* line;
  };
  // Expected lines show the folding: a line break inside the text, with the spaces around it,
  // becomes one space, trailing breaks are dropped and one newline ends the entry. An unknown
  // priority prints '?', and a null tag or text prints as empty.
  const Case cases[] = {
      {ANDROID_LOG_ERROR, "native", "a.cc:1 refused\n", "E/native: a.cc:1 refused\n"},
      {ANDROID_LOG_WARN, "native", "no newline", "W/native: no newline\n"},
      {ANDROID_LOG_VERBOSE, "v", "multi\nline\n", "V/v: multi line\n"},
      {ANDROID_LOG_ERROR, "native", "a:1 b {\n  c: 1\r\n}\n\n", "E/native: a:1 b { c: 1 }\n"},
      {ANDROID_LOG_INFO, "native", "", "I/native: \n"},
      {42, nullptr, nullptr, "?/: \n"},
  };
  const std::string path = testing::TempDir() + "android_log_stand_in.log";
  // Removes what an earlier run may have left, so only the lines written below are compared.
  std::remove(path.c_str());
  setenv("SPEECH_ANDROID_LOG_FILE", path.c_str(), 1);
  std::string expected;
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    EXPECT_EQ(__android_log_write(c.prio, c.tag, c.text), 1);
    expected += c.line;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Cleared so that entries of later tests do not go to this file.
  unsetenv("SPEECH_ANDROID_LOG_FILE");
  std::string file;
  // If the file cannot be opened, the string stays empty and the comparison below fails.
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    std::fclose(f);
  }
  std::remove(path.c_str());
  EXPECT_EQ(err, expected);
  EXPECT_EQ(file, expected);
}

// OpenFst's compiled code writes its messages to std::cerr through its own
// LogMessage (fst/log.h), which base/logging.h leaves in the global
// namespace; the test writes through it as the library does.
TEST_F(LoggingTest, OpenFstLinesBecomeEntriesAndOtherTextPassesThrough) {
  struct Case {
    const char* severity;  // OpenFst's; nullptr: the text alone to std::cerr
    const char* text;
    int prio;              // of the entry; 0: none, the text passes through
    const char* err;
  };
  // OpenFst begins a line with its severity, a colon and a space. "ERROR" alone and "ERRORS: 3"
  // are near misses that must not be taken for such a line.
  const Case cases[] = {
      {"ERROR", "mmap failed for fd=7 size=0", ANDROID_LOG_ERROR,
       "E/native: openfst:0 mmap failed for fd=7 size=0\n"},
      {"WARNING", "Fst::Read: cannot map", ANDROID_LOG_WARN,
       "W/native: openfst:0 Fst::Read: cannot map\n"},
      {"INFO", "info", ANDROID_LOG_INFO, "I/native: openfst:0 info\n"},
      {nullptr, "Thread join failed: x\n", 0, "Thread join failed: x\n"},
      {nullptr, "ERROR\n", 0, "ERROR\n"},
      {nullptr, "ERRORS: 3\n", 0, "ERRORS: 3\n"},
      {nullptr, "\n", 0, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    entries_.clear();
    testing::internal::CaptureStderr();
    // The leading :: selects OpenFst's class; a plain LogMessage here would name the one in
    // base_logging.
    if (c.severity != nullptr) {
      ::LogMessage(c.severity).stream() << c.text;
    } else {
      std::cerr << c.text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.prio == 0) {
      EXPECT_TRUE(entries_.empty());
    } else {
      ASSERT_EQ(entries_.size(), 1u);
      EXPECT_EQ(entries_[0].prio, c.prio);
      EXPECT_EQ(entries_[0].text, std::string("openfst:0 ") + c.text + "\n");
    }
  }

  // Threads writing at once, OpenFst's lines in pieces and other lines
  // whole: every line comes out whole, each where it belongs.
  constexpr int kThreads = 4, kLines = 100;
  entries_.clear();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ::LogMessage("WARNING").stream() << "t" << t << " n" << i;
        // The line is joined into one string first, so it reaches std::cerr in a single insertion,
        // unlike the OpenFst line above.
        std::cerr << ("plain t" + std::to_string(t) + " n" + std::to_string(i) + "\n");
      }
    });
  }
  // Every writer must have finished before the capture ends and entries_ is read.
  for (std::thread& thread : threads) thread.join();
  const std::string err = testing::internal::GetCapturedStderr();
  std::map<std::string, int> seen;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) ++seen[line];
  ASSERT_EQ(entries_.size(), static_cast<size_t>(kThreads * kLines));
  for (const Entry& e : entries_) EXPECT_EQ(e.prio, ANDROID_LOG_WARN);
  // 4 threads times 100 lines times 2 kinds gives 800 distinct lines; a torn or merged line would
  // change this number or the counts below.
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string tail = "t" + std::to_string(t) + " n" + std::to_string(i);
      // operator[] adds a missing line with count 0, which fails the check. It also grows the map,
      // so the size is compared before this loop.
      EXPECT_EQ(seen["W/native: openfst:0 " + tail], 1) << tail;
      EXPECT_EQ(seen["plain " + tail], 1) << tail;
    }
  }
}

TEST(LoggingPriorityTest, TableIsClampedBothWays) {
  const std::pair<int, int> cases[] = {{100, 7}, {4, 7}, {3, 7}, {2, 6}, {1, 5},
                                       {0, 4},   {-1, 3}, {-2, 2}, {-5, 2}, {-100, 2}};
  for (auto [severity, prio] : cases) {
    EXPECT_EQ(AndroidPriority(severity), prio) << severity;
  }
}

TEST_F(LoggingTest, MacroStripsDirectoryAndExtension) {
  // The expected text finds this statement's line by subtracting 3 from its own, so no line may be
  // added or removed between the two.
  LOG(INFO) << "hello " << 5;
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0].text,
            "logging_test:" + std::to_string(__LINE__ - 3) + " hello 5\n");
}

TEST_F(LoggingTest, StreamShowsNumberBase) {
  // The prefixes 0x and 0 come from the showbase flag that the LogMessage constructor sets: 255
  // prints as 0xff and 8 as 010.
  LOG(INFO) << std::hex << 255 << " " << std::oct << 8;
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_THAT(entries_[0].text, testing::EndsWith(" 0xff 010\n"));
}

TEST_F(LoggingTest, VlogIsOffByDefault) {
  VLOG(1) << "hidden";
  EXPECT_TRUE(entries_.empty());
  g_verbosity = 2;
  VLOG(2) << "shown";
  // Reset before the assertion, because a failing ASSERT leaves the function and would keep
  // verbose logging on for later tests.
  g_verbosity = 0;
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0].prio, 2);
}

TEST_F(LoggingTest, LogEveryNPasses) {
  struct Case {
    int n;
    std::vector<int> logged_passes;  // 1-based
  };
  const Case cases[] = {{100, {1, 101, 201}}, {0, {}}, {1, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    entries_.clear();
    std::vector<int> logged;
    for (int pass = 1; pass <= 250; ++pass) {
      size_t before = entries_.size();
      // The counter is static to this statement and is not reset between cases: it stands at 500
      // when n = 1 begins, which does not matter as every count is divisible by 1. A later case
      // with a larger n would start from the leftover count.
      LOG_EVERY_N(INFO, c.n) << pass;
      if (entries_.size() > before) logged.push_back(pass);
      // With n = 1 every pass logs, so five are enough to compare.
      if (c.n == 1 && pass == 5) break;
    }
    EXPECT_EQ(logged, c.logged_passes) << "n=" << c.n;
  }
}

TEST(LoggingDeathTest, FatalWritesTerminatingAndAborts) {
  EXPECT_DEATH({ LogMessage("x/y", 3, 3).stream() << "boom"; },
               "F/native: y:3 boom\nF/native: terminating\\.\n");
  EXPECT_DEATH({ LOG(FATAL) << "fatal text"; }, "fatal text");
  // Even an empty message keeps the space after the line number.
  EXPECT_DEATH({ FatalLogMessage("f", 1); }, "F/native: f:1 \n");
}

TEST(LoggingDeathTest, FatalAlsoLogsTerminatingEntry) {
  // The hook runs in the dying child; it writes the second entry to stderr.
  EXPECT_DEATH(
      {
        SetAndroidLogHook([](int prio, const char* tag, const char* text) {
          // The brackets show exactly where the entry starts and ends, including the newline
          // within its text.
          fprintf(stderr, "[%d|%s|%s]", prio, tag, text);
        });
        LogMessage("z", 9, 3).stream() << "end";
      },
      "\\[7\\|native\\|terminating\\.\n\\]");
}

TEST(CheckDeathTest, FailureTexts) {
  int code = 5;
  const char* null_ptr = nullptr;
  const char* message = nullptr;
  char a = 'a';
  char ten = 10;
  // The condition text is followed by a space, which stays before the newline when nothing more is
  // streamed.
  EXPECT_DEATH(CHECK(code == 4), "Check failed: code == 4 \n");
  EXPECT_DEATH(CHECK(code == 4) << "extra", "Check failed: code == 4 extra\n");
  EXPECT_DEATH(CHECK_LT(code, 0), "Check failed: code < 0 \\(5 vs\\. 0\\) \n");
  // One operand of each kind: 'a' is printable and quoted, while 10 is a control character and
  // prints as a number.
  EXPECT_DEATH(CHECK_EQ(a, ten),
               "Check failed: a == ten \\('a' vs\\. unsigned char value 10\\) ");
  // Both sides are null, so != fails; the pointer template prints the first and the nullptr_t
  // overload the second.
  EXPECT_DEATH(CHECK_NE(null_ptr, nullptr),
               "Check failed: null_ptr != nullptr \\(nullptr vs\\. nullptr\\) ");
  EXPECT_DEATH(CHECK_NOTNULL(message), "Check failed: 'message' Must be non NULL ");
  EXPECT_DEATH(FatalLogMessage::FromCheckResult("p/q", 2, "cond"),
               "F/native: q:2 Check failed: cond \n");
}

TEST(CheckTest, PassingChecksEvaluateOnceAndReturn) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  // A second evaluation of the operand would leave calls at 2, and the next check would then see 3
  // and abort.
  CHECK_EQ(next(), 1);
  CHECK(next() == 2);
  int value = 3;
  int* p = CHECK_NOTNULL(&value);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*p, 3);
}

TEST(StringPrintfTest, StackAndAllocatedPasses) {
  struct Case {
    size_t length;
    int passes;
  };
  // The boundary lies between 1023 and 1024 characters: with the terminator, 1023 take 1024 bytes
  // and still fit the first pass, while one more needs a second.
  const Case cases[] = {{0, 1}, {1023, 1}, {1024, 2}, {5000, 2}};
  for (const Case& c : cases) {
    std::string want(c.length, 'z');
    std::string got = base::StringPrintf("%s", want.c_str());
    EXPECT_EQ(got, want);
    EXPECT_EQ(base::LastStringPrintfPassesForTest(), c.passes) << c.length;
  }
  std::string s = "ab";
  // Appending must keep the "ab" already in the string.
  base::StringAppendF(&s, "%d-%s", 7, "x");
  EXPECT_EQ(s, "ab7-x");
  EXPECT_EQ(base::StringPrintf("%s:%i %s\n", "c", 7, "x"), "c:7 x\n");
}

TEST(BasenameTest, Cases) {
  EXPECT_STREQ(Basename("a/b/c"), "c");
  EXPECT_STREQ(Basename("c"), "c");
  // With a trailing slash the result points at the terminator, so it is empty rather than "a/".
  EXPECT_STREQ(Basename("a/"), "");
  EXPECT_STREQ(Basename(""), "");
}

}  // namespace
}  // namespace base_logging
