// The factory with an embedded zone table, which this binary supplies.
#include <absl/time/time.h>

#include <string>
#include <vector>

#include "base/time/zone_info_source.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zorbeldata_third_party_tz {

// Two zones, both with the built-in zone's data.
const ZoneInfoEntry* zoneinfo_embedded_create() {
  // The rows must stay in strcmp order for the binary search. Being local, the table is filled at
  // the first call and lives on for the sources that point to it.
  static const ZoneInfoEntry table[] = {
      {"Aa/First", base_time::CriticalZoneTable()[0].data,
       base_time::CriticalZoneTable()[0].size, {0, 0}},
      {"Zz/Last", base_time::CriticalZoneTable()[0].data,
       base_time::CriticalZoneTable()[0].size, {0, 0}},
  };
  return table;
}
// Must equal the number of rows in the table above.
size_t zoneinfo_embedded_size() { return 2; }
const char* zoneinfo_embedded_version() { return "2099z"; }

}  // namespace zorbeldata_third_party_tz

namespace base_time {
namespace {

using ::testing::ElementsAre;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The missing names try each place a search can end: "A" sorts before the first row, "Mm/Middle"
// between the two, "Zz/Lastly" after the last.
TEST(EmbeddedZoneInfoTest, TableFirstThenTheLoader) {
  struct Case {
    const char* name;
    bool found;
    std::vector<std::string> asked;  // Of the default loader.
  } cases[] = {
      {"mem:Aa/First", true, {}},
      {"Zz/Last", true, {}},
      {"Aa/First", true, {}},
      {"Mm/Middle", false, {"Mm/Middle"}},
      {"A", false, {"A"}},
      {"Zz/Lastly", false, {"Zz/Lastly"}},
      {"mem:Mm/Middle", false, {"mem:Mm/Middle"}},
      {"Etc/Unknown", false, {"Etc/GMT"}},
  };
  ::testing::internal::CaptureStderr();
  // The log count below needs these to be the process's first lookups, since the flag behind the
  // message is never reset.
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    auto source = ZoneInfoSourceFactory(
        c.name, [&asked](const std::string& name) -> std::unique_ptr<ZoneSource> {
          // Returning null lets the chain go on to the built-in table, which holds none of the
          // names that get this far.
          asked.push_back(name);
          return nullptr;
        });
    EXPECT_EQ(source != nullptr, c.found) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    if (source) {
      EXPECT_EQ(source->Version(), "2099z");
      char magic[4];
      ASSERT_EQ(source->Read(magic, 4), 4u);
      EXPECT_EQ(std::string(magic, 4), "TZif");
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Once per process, at the first look into the table.
  EXPECT_EQ(Count(err, "Using embedded zoneinfo data"), 1) << err;
}

// Goes through absl::LoadTimeZone, so it also covers the installed factory variable. The row
// carries Los Angeles data, so noon UTC in January must give -8 hours, -28800 seconds.
TEST(EmbeddedZoneInfoTest, TimeLibraryLoadsEmbeddedZones) {
  absl::TimeZone zone;
  ASSERT_TRUE(absl::LoadTimeZone("Zz/Last", &zone));
  const absl::Time winter =
      absl::FromCivil(absl::CivilSecond(2020, 1, 1, 12, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(zone.At(winter).offset, -8 * 3600);
}

}  // namespace
}  // namespace base_time
