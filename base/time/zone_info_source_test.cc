/*
 * Exercises the lookup chain in a binary without an embedded table, so names go to the loader and
 * then to the built-in zone. Some tests call the factory directly with a loader that records its
 * requests; others use absl::LoadTimeZone and so depend on the installed variable too. The rest
 * check the reader's limits and the built-in table.
 */
#include "base/time/zone_info_source.h"

#include <absl/time/time.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_time {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A default loader that knows no zone and records what it was asked.
struct RecordingLoader {
  std::vector<std::string> asked;
  DefaultZoneFactory Factory() {
    // Captures `this`, so the RecordingLoader must outlive the factory it returns.
    return [this](const std::string& name) -> std::unique_ptr<ZoneSource> {
      asked.push_back(name);
      return nullptr;
    };
  }
};

int OffsetHours(const absl::TimeZone& zone, int month) {
  return zone.At(absl::FromCivil(absl::CivilSecond(2020, month, 1, 12, 0, 0), absl::UTCTimeZone()))
             .offset /
         3600;
}

TEST(ZoneInfoSourceTest, UnknownZoneIsGmt) {
  absl::TimeZone zone;
  // The built-in table has no "Etc/GMT", so this load needs the system's zone files.
  ASSERT_TRUE(absl::LoadTimeZone("Etc/Unknown", &zone));
  EXPECT_STREQ(zone.At(absl::UnixEpoch()).zone_abbr, "GMT");
  EXPECT_EQ(zone.At(absl::UnixEpoch()).offset, 0);

  RecordingLoader loader;
  EXPECT_EQ(ZoneInfoSourceFactory("Etc/Unknown", loader.Factory()), nullptr);
  EXPECT_THAT(loader.asked, ::testing::ElementsAre("Etc/GMT"));
}

TEST(ZoneInfoSourceTest, BuiltInZoneWithoutSystemFiles) {
  char dir[] = "/tmp/zone_info_source_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = getenv("TZDIR");
  // Copied because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // The library's file loader searches TZDIR when it is set; an empty directory makes it miss and
  // forces the fallback.
  setenv("TZDIR", dir, 1);
  struct Case {
    const char* name;
    bool loads;
  } cases[] = {
      {"America/Los_Angeles", true},
      {"crit:America/Los_Angeles", true},
      {"Europe/Paris", false},
      {"crit:Europe/Paris", false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    absl::TimeZone zone;
    const bool loaded = absl::LoadTimeZone(c.name, &zone);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, c.loads) << c.name;
    if (c.loads) {
      // Both spellings log the bare name, because "crit:" is stripped before the message is
      // written.
      EXPECT_THAT(err, HasSubstr("Falling back to critical America/Los_Angeles zoneinfo data"))
          << c.name;
      // January is standard time and July daylight time, so data with a single fixed offset would
      // fail one of the two.
      EXPECT_EQ(OffsetHours(zone, 1), -8) << c.name;
      EXPECT_EQ(OffsetHours(zone, 7), -7) << c.name;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("Falling back"))) << c.name;
    }
  }
  if (old) {
    setenv("TZDIR", saved.c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
  rmdir(dir);
}

TEST(ZoneInfoSourceTest, MemPrefixWithoutEmbeddedDataGoesToTheLoader) {
  RecordingLoader loader;
  EXPECT_EQ(ZoneInfoSourceFactory("mem:Etc/GMT", loader.Factory()), nullptr);
  // The full name, prefix and all; the built-in table does not know it either.
  EXPECT_THAT(loader.asked, ::testing::ElementsAre("mem:Etc/GMT"));
  EXPECT_EQ(LoadEmbeddedZoneInfo("America/Los_Angeles"), nullptr);
  // Only "crit:" is stripped by this lookup; "mem:" stays part of the name, which then misses
  // although the zone is built in.
  EXPECT_EQ(LoadCriticalZoneInfo("mem:America/Los_Angeles"), nullptr);
}

TEST(ZoneInfoSourceTest, ReadAndSkipStopAtTheEnd) {
  const char data[] = "abcdef";
  // Size 6 leaves out the terminating NUL. After a read of 4, two bytes remain, so asking for 10
  // yields 2.
  MemZoneInfoSource read(data, 6);
  char out[16] = {};
  EXPECT_EQ(read.Read(out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(read.Read(out, 10), 2u);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(read.Read(out, 1), 0u);

  MemZoneInfoSource skip(data, 6);
  EXPECT_EQ(skip.Skip(2), 0);
  EXPECT_EQ(skip.Read(out, 1), 1u);
  EXPECT_EQ(out[0], 'c');
  // Three bytes are left here; the skip stops at the end and still reports 0.
  EXPECT_EQ(skip.Skip(100), 0);
  EXPECT_EQ(skip.Read(out, 1), 0u);

  // No embedded table is linked in.
  EXPECT_EQ(read.Version(), "");
  CriticalZoneInfoSource critical(data, 6);
  EXPECT_EQ(critical.Version(), "");
}

TEST(ZoneInfoSourceTest, BuiltInTableHoldsOneTzifZone) {
  ASSERT_EQ(CriticalZoneTableSize(), 1u);
  const auto& entry = CriticalZoneTable()[0];
  EXPECT_STREQ(entry.name, "America/Los_Angeles");
  ASSERT_GT(entry.size, 44u);
  EXPECT_EQ(std::string(entry.data, 5), "TZif2");
}

}  // namespace
}  // namespace base_time
