// The phone library's source of compiled time-zone data for Abseil's time
// library: "Etc/Unknown" as "Etc/GMT", then an optional embedded database,
// then the library's own loader (system files), and at last one zone whose
// data is built in. It is installed by defining Abseil's factory variable.
#ifndef BASE_TIME_ZONE_INFO_SOURCE_H_
#define BASE_TIME_ZONE_INFO_SOURCE_H_

#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zorbeldata_third_party_tz {
// An entry of an embedded zone table; tables are sorted by name (strcmp).
struct ZoneInfoEntry {
  const char* name;
  const char* data;
  size_t size;
  uint64_t reserved[2];  // Not read.
};
static_assert(sizeof(ZoneInfoEntry) == 40, "entries are 40 bytes");

// Supplied by an embedded database when one is linked in; absent otherwise.
const ZoneInfoEntry* zoneinfo_embedded_create() __attribute__((weak));
size_t zoneinfo_embedded_size() __attribute__((weak));
const char* zoneinfo_embedded_version() __attribute__((weak));
}  // namespace zorbeldata_third_party_tz

namespace base_time {

using ZoneSource = absl::time_internal::cctz::ZoneInfoSource;
using DefaultZoneFactory =
    std::function<std::unique_ptr<ZoneSource>(const std::string&)>;

// Zone data held elsewhere, read in place.
class MemZoneInfoSource : public ZoneSource {
 public:
  MemZoneInfoSource(const char* data, size_t size) : next_(data), end_(data + size) {}
  // Copies up to `size` bytes, fewer at the end of the data.
  size_t Read(void* ptr, size_t size) override;
  // Advances by `offset`, stopping at the end; always 0.
  int Skip(size_t offset) override;
  // The embedded database's version, or "".
  std::string Version() const override;

 private:
  const char* next_;
  const char* end_;
};

// The built-in zone's data.
class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

std::unique_ptr<ZoneSource> ZoneInfoSourceFactory(
    const std::string& name, const DefaultZoneFactory& default_factory);

// The embedded database's zone `name` ("mem:" prefix allowed), or null.
std::unique_ptr<ZoneSource> LoadEmbeddedZoneInfo(const std::string& name);
// The built-in zone `name` ("crit:" prefix allowed), or null.
std::unique_ptr<ZoneSource> LoadCriticalZoneInfo(const std::string& name);

// The built-in table: one entry, "America/Los_Angeles".
const zorbeldata_third_party_tz::ZoneInfoEntry* CriticalZoneTable();
size_t CriticalZoneTableSize();

}  // namespace base_time

#endif  // BASE_TIME_ZONE_INFO_SOURCE_H_
