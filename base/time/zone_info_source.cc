/*
 * Turns a zone name into a readable byte source by trying several lookups in a fixed order; a null
 * result hands the name on to the next one. The embedded and built-in tables share one binary
 * search, and a hit is wrapped in a reader that moves a cursor over the table's own bytes, so
 * those must outlive the reader. The definition at the end lets absl::LoadTimeZone reach this
 * chain.
 */
#include "base/time/zone_info_source.h"

#include <absl/base/internal/raw_logging.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/time/critical_zone_data.h"

namespace base_time {
namespace {

using zorbeldata_third_party_tz::ZoneInfoEntry;

const ZoneInfoEntry kCriticalZones[] = {
    {"America/Los_Angeles", kCriticalZoneData, kCriticalZoneDataSize, {0, 0}},
};

// Set without a lock: under a race the line may appear twice.
bool embedded_message_logged = false;

const ZoneInfoEntry* FindZone(const ZoneInfoEntry* table, size_t size,
                              const std::string& name) {
  const ZoneInfoEntry* end = table + size;
  // Finds the first entry not less than `name`, which on a miss is a neighbour or the end:
  // "Mm/Middle" between "Aa/First" and "Zz/Last" lands on "Zz/Last". Hence the end test and then
  // the equality test below.
  const ZoneInfoEntry* found = std::lower_bound(
      table, end, name.c_str(), [](const ZoneInfoEntry& entry, const char* key) {
        return std::strcmp(entry.name, key) < 0;
      });
  if (found == end || std::strcmp(found->name, name.c_str()) != 0) return nullptr;
  return found;
}

bool StartsWith(const std::string& name, const char* prefix, size_t length) {
  return name.compare(0, length, prefix) == 0;
}

}  // namespace

size_t MemZoneInfoSource::Read(void* ptr, size_t size) {
  // Clamping to the bytes left keeps next_ from passing end_; once they meet, further reads return
  // 0.
  const size_t n = std::min(size, static_cast<size_t>(end_ - next_));
  if (n > 0) std::memcpy(ptr, next_, n);
  next_ += n;
  return n;
}

int MemZoneInfoSource::Skip(size_t offset) {
  next_ += std::min(offset, static_cast<size_t>(end_ - next_));
  return 0;
}

std::string MemZoneInfoSource::Version() const {
  if (zorbeldata_third_party_tz::zoneinfo_embedded_version == nullptr) return "";
  const char* version = zorbeldata_third_party_tz::zoneinfo_embedded_version();
  return version == nullptr ? "" : version;
}

std::unique_ptr<ZoneSource> LoadEmbeddedZoneInfo(const std::string& name) {
  // Weak functions have a null address when no database is linked in, so this test must precede
  // the calls below.
  if (zorbeldata_third_party_tz::zoneinfo_embedded_create == nullptr ||
      zorbeldata_third_party_tz::zoneinfo_embedded_size == nullptr) {
    return nullptr;
  }
  // Strips one prefix per call, so "mem:mem:X" also ends at "X". The shortened name stays inside
  // this lookup; the factory still hands the full one to the loader.
  if (StartsWith(name, "mem:", 4)) return LoadEmbeddedZoneInfo(name.substr(4));
  if (!embedded_message_logged) {
    embedded_message_logged = true;
    ABSL_RAW_LOG(INFO, "Using embedded zoneinfo data");
  }
  const ZoneInfoEntry* table = zorbeldata_third_party_tz::zoneinfo_embedded_create();
  if (table == nullptr) return nullptr;
  const ZoneInfoEntry* entry =
      FindZone(table, zorbeldata_third_party_tz::zoneinfo_embedded_size(), name);
  if (entry == nullptr) return nullptr;
  return std::make_unique<MemZoneInfoSource>(entry->data, entry->size);
}

std::unique_ptr<ZoneSource> LoadCriticalZoneInfo(const std::string& name) {
  if (StartsWith(name, "crit:", 5)) return LoadCriticalZoneInfo(name.substr(5));
  const ZoneInfoEntry* entry = FindZone(CriticalZoneTable(), CriticalZoneTableSize(), name);
  if (entry == nullptr) return nullptr;
  // Logged after the lookup, so an unknown zone leaves no line.
  ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data", name.c_str());
  return std::make_unique<CriticalZoneInfoSource>(entry->data, entry->size);
}

std::unique_ptr<ZoneSource> ZoneInfoSourceFactory(
    const std::string& name, const DefaultZoneFactory& default_factory) {
  if (name == "Etc/Unknown") return ZoneInfoSourceFactory("Etc/GMT", default_factory);
  if (auto source = LoadEmbeddedZoneInfo(name)) return source;
  // Checked only after the embedded lookup misses, so an empty loader is fatal just for names that
  // need it.
  CHECK(default_factory) << "no default time-zone loader";
  if (auto source = default_factory(name)) return source;
  return LoadCriticalZoneInfo(name);
}

const ZoneInfoEntry* CriticalZoneTable() { return kCriticalZones; }
size_t CriticalZoneTableSize() { return sizeof(kCriticalZones) / sizeof(kCriticalZones[0]); }

}  // namespace base_time

// Abseil's time library reads this variable (weakly defined there) to find
// its zone-source factory; the phone library exports this definition.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = base_time::ZoneInfoSourceFactory;
}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
