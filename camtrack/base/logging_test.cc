/*
 * Checks what log statements and checks write, capture and return, and how fatal ones end the
 * process. Non-fatal tests install two hooks that record Android log entries and captured messages
 * in the fixture, then compare both lists. Fatal tests run the failing statement in a child
 * process and compare its standard error, and in part a log file the child leaves behind, with the
 * expected lines.
 */
#include "camtrack/base/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "gtest/gtest.h"

namespace camtrack {
namespace {

// Owns copies of the strings, since the source pointer passed to the hook belongs to a message
// that is destroyed when its statement ends.
struct Captured {
  int severity;
  std::string base_name;
  int line;
  std::string text;
};

// Records Android log entries and captured messages for one test.
class CamtrackLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both hooks capture this, so TearDown has to remove them before the fixture is destroyed.
    base_logging::SetAndroidLogHook([this](int prio, const char* tag, const char* text) {
      android_.push_back(std::to_string(prio) + "/" + tag + ": " + text);
    });
    SetLogCaptureHook([this](int severity, const char* base, int line,
                             const std::string& text) {
      captured_.push_back({severity, base, line, text});
    });
  }
  void TearDown() override {
    base_logging::SetAndroidLogHook(nullptr);
    SetLogCaptureHook(nullptr);
  }
  std::vector<std::string> android_;
  std::vector<Captured> captured_;
};

// Five statements give four captures: with a false condition LOG_IF does not build its message or
// evaluate the streamed values.
TEST_F(CamtrackLoggingTest, BelowFatalWritesNothingButIsCaptured) {
  testing::internal::CaptureStderr();
  LOG(INFO) << "info " << 1;
  // The line check below counts 12 lines back to this statement, so adding or removing lines
  // between the two breaks it.
  LOG(WARNING) << "Dynamic allocation of " << 2.5 << " rows";
  LOG(ERROR) << "error";
  LOG_IF(WARNING, true) << "conditional";
  LOG_IF(WARNING, false) << "never built";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(android_.empty());
  ASSERT_EQ(captured_.size(), 4u);
  EXPECT_EQ(captured_[0].severity, INFO);
  EXPECT_EQ(captured_[0].text, "info 1");
  EXPECT_EQ(captured_[1].severity, WARNING);
  EXPECT_EQ(captured_[1].base_name, "logging_test");
  EXPECT_EQ(captured_[1].line, __LINE__ - 12);
  EXPECT_EQ(captured_[1].text, "Dynamic allocation of 2.5 rows");
  EXPECT_EQ(captured_[2].severity, ERROR);
  EXPECT_EQ(captured_[3].text, "conditional");
}

TEST_F(CamtrackLoggingTest, WrittenMessageGoesToTheAndroidLogWithoutAborting) {
  testing::internal::CaptureStderr();
  // The next line derives this statement's number from its own, and the ERROR statement is
  // expected two lines below this one; keep the three together. Android priorities 5 and 6 are
  // warning and error.
  LOG_WRITTEN(WARNING) << "Refusing " << 32 << "x" << 24;
  const int line = __LINE__ - 1;
  LOG_WRITTEN(ERROR) << "error";
  // Standard error tells the two severities apart.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "W/native: logging_test:" + std::to_string(line) + " Refusing 32x24\n" +
                "E/native: logging_test:" + std::to_string(line + 2) + " error\n");
  ASSERT_EQ(android_.size(), 2u);
  EXPECT_EQ(android_[0], "5/native: logging_test:" + std::to_string(line) + " Refusing 32x24\n");
  EXPECT_EQ(android_[1].substr(0, 2), "6/");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].severity, WARNING);
  EXPECT_EQ(captured_[0].text, "Refusing 32x24");
}

TEST_F(CamtrackLoggingTest, PassingChecksWriteNothing) {
  int value = 3;
  // CHECK_NOTNULL hands its argument back, so it can sit in an initializer.
  int* ptr = CHECK_NOTNULL(&value);
  CHECK(*ptr == 3) << "unused";
  EXPECT_TRUE(captured_.empty());
  EXPECT_TRUE(android_.empty());
}

TEST(CamtrackBasenameTest, TextAfterLastSlash) {
  EXPECT_STREQ(Basename("research/ar/vurn/core/director.cc"), "director.cc");
  EXPECT_STREQ(Basename("plain"), "plain");
  EXPECT_STREQ(Basename("dir/"), "");
  EXPECT_STREQ(Basename(nullptr), "");
}

// The source a line names: the speech libraries' form, without extension.
TEST(CamtrackBasenameTest, SourceNameDropsTheExtension) {
  // The directory is cut before the dot is sought, so the dot in "a.b/plain" is ignored, and
  // "y.pb.cc" loses just its last suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"research/ar/vurn/core/director.cc", "director"},
      {"camtrack/base/mutex.h", "mutex"},
      {"a.b/plain", "plain"},
      {"x/y.pb.cc", "y.pb"},
      {nullptr, ""},
  };
  for (const auto& [path, source] : cases) EXPECT_EQ(SourceName(path), source) << source;
}

// A fatal message in a child process: its Android log entries go to the file
// named by SPEECH_ANDROID_LOG_FILE and, the same lines, to its stderr, which
// the death test matches.
class CamtrackFatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child re-executes the test binary and goes through SetUp again, so it
    // removes the file before writing its own entries. The abort skips the child's TearDown, which
    // leaves the file for the parent to read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same path in the parent and in the re-executed child.
    path_ = testing::TempDir() + "camtrack_fatal_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string AndroidLog() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Called inside the death statement, so the variable changes in the child and the parent's
  // environment stays as it was.
  void UseLogFile() const { setenv("SPEECH_ANDROID_LOG_FILE", path_.c_str(), 1); }

  std::string path_;
};

// Must stay on one line directly above the constant, which takes the number of the line before it
// as the one the message reports.
void FailCheck() { CHECK(1 + 1 == 3) << "Cannot reuse a Frame"; }
const int kFailCheckLine = __LINE__ - 1;

TEST_F(CamtrackFatalTest, FailedCheckWritesOneFatalLineThenTerminating) {
  const std::string line =
      "logging_test:" + std::to_string(kFailCheckLine) +
      " Check failed: 1 \\+ 1 == 3 Cannot reuse a Frame\n";
  // The anchors make the pattern cover the child's whole standard error, so an extra line fails
  // the test. The plus signs and the dot are escaped here because this is a regular expression;
  // the file comparison below is literal.
  EXPECT_DEATH(
      {
        UseLogFile();
        FailCheck();
      },
      "^F/native: " + line + "F/native: terminating\\.\n$");
  EXPECT_EQ(AndroidLog(),
            "F/native: logging_test:" + std::to_string(kFailCheckLine) +
                " Check failed: 1 + 1 == 3 Cannot reuse a Frame\n"
                "F/native: terminating.\n");
}

TEST_F(CamtrackFatalTest, LogFatalAndCheckNotNull) {
  // __LINE__ inside a macro argument can differ between compilers, so the pattern accepts any
  // number.
  EXPECT_DEATH(
      {
        UseLogFile();
        LOG(FATAL) << "fatal " << 7;
      },
      "^F/native: logging_test:[0-9]+ fatal 7\nF/native: terminating\\.\n$");
  // Read before the next death tests, whose children remove the file in their own SetUp.
  EXPECT_EQ(AndroidLog().find("F/native: logging_test:"), 0u);
  EXPECT_NE(AndroidLog().find(" fatal 7\nF/native: terminating.\n"),
            std::string::npos);

  int* tracker = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(tracker),
               "^F/native: logging_test:[0-9]+ 'tracker' Must be non NULL\n"
               "F/native: terminating\\.\n$");
  // Built without the macros, so file and line are free to choose: "x/y/z.cc" and 12 come out as
  // "z:12".
  EXPECT_DEATH({ LogMessageFatal("x/y/z.cc", 12).stream() << "direct"; },
               "^F/native: z:12 direct\nF/native: terminating\\.\n$");
}

}  // namespace
}  // namespace camtrack
