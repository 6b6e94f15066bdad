// The phone recognizer's logging back end, reached through the shared macros.
#include <absl/base/internal/raw_logging.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/android_log.h"
#include "base/logging.h"
#include "base/phone_logging.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Entry {
  int prio;
  std::string tag;
  std::string text;
};

// The hook captures this, so TearDown must clear it before the fixture dies; a later message would
// otherwise push into a destroyed vector. Each entry copies tag and text into strings, so it
// doesn't rely on how long the hook's pointers stay valid.
class PhoneLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAndroidLogHook([this](int prio, const char* tag, const char* text) {
      entries_.push_back({prio, tag, text});
    });
  }
  void TearDown() override { SetAndroidLogHook(nullptr); }
  std::vector<Entry> entries_;
};

TEST_F(PhoneLoggingTest, SeveritiesAndVerbosityGivePriorities) {
  // The verbosity, when set, lowers the priority: 0 keeps INFO's 4, 1 gives 3, and 2 or more stops
  // at 2, as the case with 5 shows.
  struct Case {
    int severity;
    int verbosity;  // -1: not a VLOG message
    int prio;
    char letter;  // the priority on standard error
  };
  const Case cases[] = {
      {0, -1, 4, 'I'}, {1, -1, 5, 'W'}, {2, -1, 6, 'E'}, {7, -1, 6, 'E'},  // above FATAL: ERROR
      {-1, -1, 4, 'I'},                                                  // negative: INFO
      {0, 0, 4, 'I'},  {0, 1, 3, 'D'},  {0, 2, 2, 'V'},  {0, 5, 2, 'V'},
  };
  for (const Case& c : cases) {
    // Every case expects exactly one entry, so those of the case before must go first.
    entries_.clear();
    testing::internal::CaptureStderr();
    {
      // The message is written when m is destroyed, so the inner block has to close before
      // standard error and entries_ are read.
      LogMessage m("dir/file", 10, c.severity);
      if (c.verbosity >= 0) m.SetVerbosity(c.verbosity);
      m.stream() << "x";
      // The stored severity is already clamped while the message is open: 7 reads back as 2 and -1
      // as 0.
      EXPECT_EQ(m.data().severity, c.severity > 3 ? 2 : (c.severity < 0 ? 0 : c.severity));
    }
    // Standard error gets letter and tag in front, "I/native: file:10 x" for the first case, while
    // the hook gets the tag separately. Both drop the directory of "dir/file".
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(1, c.letter) + "/native: file:10 x\n");
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_EQ(entries_[0].prio, c.prio) << c.severity << "/" << c.verbosity;
    EXPECT_EQ(entries_[0].tag, "native");
    EXPECT_EQ(entries_[0].text, "file:10 x\n");
  }
}

// A message with nothing streamed is still logged, and keeps the space after its prefix. Streaming
// 255 with std::hex alone gives 0xff, so the stream shows the number base by itself.
TEST_F(PhoneLoggingTest, EmptyBodyAndMacroLine) {
  { LogMessage("a/b/c", 5, INFO); }
  LOG(WARNING) << std::hex << 255;
  ASSERT_EQ(entries_.size(), 2u);
  EXPECT_EQ(entries_[0].text, "c:5 \n");
  // The offset 4 is the distance from the LOG statement down to __LINE__; adding or removing a
  // line between them breaks the expectation. The module name carries no ".cc".
  EXPECT_EQ(entries_[1].text,
            "phone_logging_test:" + std::to_string(__LINE__ - 4) + " 0xff\n");
}

// The pattern is this source's base name without extension. The first VLOG(1) runs before the
// level is set and must log nothing; with level 2, verbosities 1 and 2 pass and 3 doesn't, which
// leaves two entries.
TEST_F(PhoneLoggingTest, VlogFollowsModuleLevel) {
  VLOG(1) << "off";
  EXPECT_TRUE(entries_.empty());
  EXPECT_EQ(SetModuleVerboseLevel("phone_logging_test", 2), 0);
  VLOG(1) << "one";
  VLOG(2) << "two";
  VLOG(3) << "three";
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  ASSERT_EQ(entries_.size(), 2u);
  EXPECT_EQ(entries_[0].prio, 3);
  EXPECT_THAT(entries_[0].text, HasSubstr(" one\n"));
  EXPECT_EQ(entries_[1].prio, 2);
}

// The site's cached level: bits 16..31 as a signed 16-bit value.
int CachedLevel(VLogSite& site) {
  // The unsigned cast keeps the shift from dragging in sign bits, and the narrowing to int16_t
  // brings the sign back: 0x8000 in the upper half reads as -32768, 0x0002 as 2. The lower half is
  // dropped.
  return static_cast<int16_t>(static_cast<uint32_t>(site.cache().load()) >> 16);
}

TEST(VerboseLevelTest, NoPatternsMeansGlobalLevel) {
  VLogSite site;
  EXPECT_FALSE(site.IsEnabled(1, "some/dir/untouched.cc"));
  EXPECT_TRUE(site.IsEnabled(0, "some/dir/untouched.cc"));
  // -32768 marks a site that no pattern matches. Such a site falls back on the global level, which
  // lets 0 through here but not 1.
  EXPECT_EQ(CachedLevel(site), -32768);
  EXPECT_NE(site.cache().load() & 0xFFFF, 0);
}

TEST(VerboseLevelTest, GlobEntryAnswersWithoutChangeAndInlHeaders) {
  EXPECT_EQ(SetModuleVerboseLevel("glob*", 2), 0);
  // "globby" matches the glob: it reports 2, is not set and adds no entry
  // (a second call would otherwise report 7).
  EXPECT_EQ(SetModuleVerboseLevel("globby", 7), 2);
  EXPECT_EQ(SetModuleVerboseLevel("globby", 9), 2);
  struct Case {
    const char* file;
    int level;
  };
  // The pattern has to match the module name, not the directories before it. In "x/-inl.h" nothing
  // starting with "glob" is left to match, so the site gets the no-match value and verbosity 2
  // stays off.
  const Case cases[] = {
      {"x/globby.cc", 2},      {"x/y/globby-inl.h", 2}, {"globber.h", 2},
      {"x/other.cc", -32768},  {"x/-inl.h", -32768},
  };
  for (const Case& c : cases) {
    // A site caches the level it resolved, so every file needs a fresh one.
    VLogSite site;
    EXPECT_EQ(site.IsEnabled(2, c.file), c.level == 2) << c.file;
    EXPECT_FALSE(site.IsEnabled(3, c.file)) << c.file;
    EXPECT_EQ(CachedLevel(site), c.level) << c.file;
  }
  // An exact pattern takes its new level; the returned value is the old one.
  EXPECT_EQ(SetModuleVerboseLevel("exact", 4), 0);
  EXPECT_EQ(SetModuleVerboseLevel("exact", 1), 4);
}

// A pattern with slashes is compared with the path, extension removed: "speech/fst/walker" fits
// with the star taking "fst", while "other/fst/walker" fails at its first directory.
TEST(VerboseLevelTest, PathPatternsMatchUpToTheModule) {
  SetModuleVerboseLevel("speech/*/walker", 3);
  VLogSite a, b;
  EXPECT_TRUE(a.IsEnabled(3, "speech/fst/walker.cc"));
  EXPECT_FALSE(b.IsEnabled(1, "other/fst/walker.cc"));
}

// The item "vm_second=x" is dropped without stopping the parse, so vm_third still gets 3. The call
// returns true even when no item is usable, so its result doesn't tell whether a level was set.
TEST(VerboseLevelTest, VmoduleSkipsItemsWithoutNumber) {
  EXPECT_TRUE(ApplyVmoduleSetting("vm_first=1,vm_second=x,vm_third=3"));
  VLogSite first, second, third;
  EXPECT_TRUE(first.IsEnabled(1, "vm_first.cc"));
  EXPECT_FALSE(second.IsEnabled(1, "vm_second.cc"));
  EXPECT_EQ(CachedLevel(second), -32768);
  EXPECT_TRUE(third.IsEnabled(3, "vm_third.cc"));
  EXPECT_TRUE(ApplyVmoduleSetting(""));
  EXPECT_TRUE(ApplyVmoduleSetting("no_equals,at_all"));
}

// The second lookup must leave the whole cached word alone, not just the level. A change to the
// list must then reach a site that has already resolved, here from no match to level 1.
TEST(VerboseLevelTest, SitesStayCachedUntilTheListChanges) {
  VLogSite site;
  EXPECT_FALSE(site.IsEnabled(1, "cached.cc"));
  const int32_t before = site.cache().load();
  EXPECT_FALSE(site.IsEnabled(1, "cached.cc"));
  EXPECT_EQ(site.cache().load(), before);
  SetModuleVerboseLevel("cached", 1);
  EXPECT_TRUE(site.IsEnabled(1, "cached.cc"));
  EXPECT_EQ(CachedLevel(site), 1);
}

TEST(GlobMatchTest, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The whole text has to match. A star may take nothing, so "ab**" fits "ab", but "?" needs one
  // character. In "a*b*c" against "aXbYc" the stars take X and Y; "abc*" fails on "ab" because the
  // literal c has no partner.
  const Case cases[] = {
      {"", "", true},        {"", "a", false},        {"a", "", false},
      {"*", "", true},       {"**", "", true},        {"*", "abc", true},
      {"a*", "abc", true},   {"a*c", "abc", true},    {"a*c", "abd", false},
      {"?", "a", true},      {"?", "", false},        {"a?c", "abc", true},
      {"*b*", "abc", true},  {"*x*", "abc", false},   {"abc", "abc", true},
      {"abc*", "ab", false}, {"ab**", "ab", true},    {"a*b*c", "aXbYc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST_F(PhoneLoggingTest, ErrnoTextAndRestore) {
  errno = 5;
  {
    // The message holds on to the 5 from before the statement: it prints that value, not the 9 set
    // later, and puts it back into errno when destroyed.
    LogMessage m("f", 1, INFO);
    m.set_append_errno(true);
    errno = 9;  // code inside the statement may change errno
    m.stream() << "open";
  }
  EXPECT_EQ(errno, 5);
  {
    // With an empty body the separator still appears, giving "f:2 : " before the error text. A
    // number without a known text is printed all the same.
    errno = 123456;
    LogMessage m("f", 2, INFO);
    m.set_append_errno(true);
  }
  ASSERT_EQ(entries_.size(), 2u);
  EXPECT_EQ(entries_[0].text, "f:1 open: Input/output error [5]\n");
  EXPECT_EQ(entries_[1].text, "f:2 : Unknown error 123456 [123456]\n");
}

// The vector diverts the message, so nothing reaches the log, even for ERROR; the string only
// receives a copy. Both get the bare body, without prefix or newline. The targets are declared
// outside the blocks because they must outlive the message.
TEST_F(PhoneLoggingTest, CaptureTargets) {
  std::vector<std::string> captured;
  {
    LogMessage m("f", 1, ERROR);
    m.set_capture_vector(&captured);
    m.stream() << "kept";
  }
  EXPECT_EQ(captured, std::vector<std::string>{"kept"});
  EXPECT_TRUE(entries_.empty());
  std::string copy;
  {
    LogMessage m("f", 2, INFO);
    m.set_capture_string(&copy);
    m.stream() << "copied";
  }
  EXPECT_EQ(copy, "copied");
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0].text, "f:2 copied\n");
}

TEST_F(PhoneLoggingTest, AbseilInternalLogIsRouted) {
  // Standard error is captured only to keep the line out of the test's output; the checks use the
  // hook's entries.
  testing::internal::CaptureStderr();
  ABSL_INTERNAL_LOG(WARNING, "from abseil");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0].prio, 5);
  // Messages from Abseil keep the ".cc" in the file name, unlike those from LOG. The offset 5
  // again depends on the lines in between.
  EXPECT_EQ(entries_[0].text,
            "phone_logging_test.cc:" + std::to_string(__LINE__ - 5) + " from abseil\n");
}

TEST(RawLogTest, PrefixWithoutLocalTime) {
  char buffer[200];
  char* p = buffer;
  int size = sizeof(buffer);
  // The hook writes at p, moves p past the prefix and takes the same number of bytes off size, so
  // the caller can append its text there. A backslash counts as a path separator too: "a/b\c.cc"
  // becomes "c.cc".
  EXPECT_TRUE(RawLogPrefixHook(absl::LogSeverity::kError, "a/b\\c.cc", 12, &p, &size));
  const std::string prefix(buffer, p);
  EXPECT_THAT(prefix, MatchesRegex("E0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ c\\.cc:12\\] RAW: "));
  EXPECT_EQ(size, static_cast<int>(sizeof(buffer) - prefix.size()));

  // Eight bytes can't hold the prefix, whose date and time part alone is longer. The hook then
  // leaves p and size as they were but still returns true.
  char small[8];
  p = small;
  size = sizeof(small);
  EXPECT_TRUE(RawLogPrefixHook(absl::LogSeverity::kInfo, "f", 1, &p, &size));
  EXPECT_EQ(p, small);
  EXPECT_EQ(size, 8);

  // The hook is installed at load.
  testing::internal::CaptureStderr();
  ABSL_RAW_LOG(WARNING, "raw %d", 7);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ContainsRegex("^W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ phone_logging_test\\.cc:[0-9]+\\] RAW: raw 7"));
}

// The arg must point to a vector of strings; each line is copied into it.
void Collect(const char* text, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(text);
}

TEST(StackDumpTest, LinesWithAndWithoutSymbols) {
  std::vector<std::string> lines;
  WriteStackTrace(0, Collect, &lines);
  ASSERT_FALSE(lines.empty());
  bool names_this_test = false;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+  .+\n")) << line;
    EXPECT_EQ(line.find("    @ "), 0u);
    if (line.find("StackDumpTest_LinesWithAndWithoutSymbols") != std::string::npos) {
      names_this_test = true;
    }
  }
  EXPECT_TRUE(names_this_test);
  // With a skip count of 0 the first line is the caller of WriteStackTrace itself, not a frame
  // inside it.
  EXPECT_THAT(lines[0], HasSubstr("StackDumpTest_LinesWithAndWithoutSymbols"));

  SetStackTraceSymbolization(false);
  std::vector<std::string> bare;
  WriteStackTrace(0, Collect, &bare);
  // Symbolization is turned on again before the assertion, which would leave the test early on
  // failure and keep it off for later tests.
  SetStackTraceSymbolization(true);
  ASSERT_FALSE(bare.empty());
  for (const std::string& line : bare) {
    EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+\n")) << line;
    // Four spaces, "@ ", an address padded to 18 characters and the newline make 25. The 18 hold
    // "0x" and up to 16 hex digits.
    EXPECT_EQ(line.size(), 4u + 2u + 18u + 1u) << line;
  }
}

TEST(EveryNTest, Counters) {
  struct Case {
    int n;
    std::vector<int> logged_calls;  // 1-based, of 12 calls
  };
  // The first call logs, then each n-th one after it: for 5 these are calls 1, 6 and 11. An n of 0
  // never logs.
  const Case cases[] = {{5, {1, 6, 11}}, {0, {}}, {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}};
  for (const Case& c : cases) {
    LogEveryNState state;
    std::vector<int> logged;
    for (int call = 1; call <= 12; ++call) {
      if (state.ShouldLog(c.n)) logged.push_back(call);
    }
    EXPECT_EQ(logged, c.logged_calls) << c.n;
  }
  LogEveryNSecState slow;
  EXPECT_TRUE(slow.ShouldLog(1000));
  EXPECT_FALSE(slow.ShouldLog(1000));
  // The wait was fixed by the call that logged, so passing 0 now doesn't shorten the 1000 seconds.
  EXPECT_FALSE(slow.ShouldLog(0));
  LogEveryNSecState fast;
  EXPECT_TRUE(fast.ShouldLog(0));
  // The sleep lets the clock move on, so that an interval of 0 has surely passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fast.ShouldLog(0));
}

TEST(PhoneCheckDeathTest, FailureTexts) {
  const char* message = nullptr;
  unsigned char high = 200;
  unsigned char letter = 'a';
  int value = 1;
  int* pointer = &value;
  // The death statements run in a child process. A printable character is shown in quotes, the
  // value 200 as a number, and a null pointer as the word nullptr. A check with nothing streamed
  // ends in a space before the newline.
  EXPECT_DEATH(CHECK_NOTNULL(message),
               "F/native: phone_logging_test:[0-9]+ Check failed: 'message' Must be non-null\n");
  EXPECT_DEATH(CHECK_EQ(letter, high),
               "Check failed: letter == high \\('a' vs\\. unsigned char value 200\\) \n");
  EXPECT_DEATH(CHECK_EQ(pointer, nullptr),
               "Check failed: pointer == nullptr \\(0x[0-9a-f]+ vs\\. nullptr\\) \n");
  EXPECT_DEATH(CHECK(value == 2) << "more", "Check failed: value == 2 more\n");
  EXPECT_DEATH(LOG(FATAL) << "end", "phone_logging_test:[0-9]+ end\n");
}

TEST(PhoneCheckDeathTest, FatalAlsoLogsTerminating) {
  EXPECT_DEATH(
      {
        SetAndroidLogHook([](int prio, const char* tag, const char* text) {
          fprintf(stderr, "[%d|%s|%s]", prio, tag, text);
        });
        LogMessage("z", 9, FATAL).stream() << "end";
      },
      "\\[7\\|native\\|terminating\\.\n\\]");
}

TEST(PhoneCheckDeathTest, RawFatalDumpsTheStack) {
  EXPECT_DEATH(ABSL_RAW_LOG(FATAL, "raw end"), "RAW: raw end\n(.|\n)*    @ +0x[0-9a-f]+  ");
}

// Sites resolve while other threads change the pattern list.
TEST(VerboseLevelThreadsTest, SitesResolveWhileLevelsChange) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 2; ++t) {
    setters.emplace_back([t, &stop] {
      for (int i = 0; i < 200 && !stop; ++i) {
        // The 20 names per thread come round again, so the list first grows and then has its
        // levels changed in place.
        SetModuleVerboseLevel("racing_" + std::to_string(t) + "_" + std::to_string(i % 20), i % 4);
        SetModuleVerboseLevel("racer", 1 + (i % 2));
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> enabled{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&enabled] {
      for (int i = 0; i < 2000; ++i) {
        if (VLOG_IS_ON(1)) enabled++;  // this file: no pattern matches
        // A new site on every pass has to resolve against the list while the setters change it.
        VLogSite site;
        if (site.IsEnabled(1, "dir/racer.cc")) enabled++;
      }
    });
  }
  // The readers are joined before stop is set, so the setters aren't cut short while a reader
  // still runs. The value of enabled depends on timing and isn't checked.
  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : setters) t.join();
  // The setters give "racer" only 1 or 2, so whichever wrote last, the old level is at least 1.
  EXPECT_EQ(SetModuleVerboseLevel("racer", 2) >= 1, true);
  VLogSite after;
  EXPECT_TRUE(after.IsEnabled(2, "dir/racer.cc"));
  EXPECT_FALSE(after.IsEnabled(3, "dir/racer.cc"));
}

}  // namespace
}  // namespace base_logging
