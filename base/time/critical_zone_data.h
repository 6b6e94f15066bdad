// The compiled data of the built-in zone, generated at build time from the
// system's time-zone database.
#ifndef BASE_TIME_CRITICAL_ZONE_DATA_H_
#define BASE_TIME_CRITICAL_ZONE_DATA_H_

#include <cstddef>

namespace base_time {
extern const char kCriticalZoneData[];
extern const size_t kCriticalZoneDataSize;
}  // namespace base_time

#endif  // BASE_TIME_CRITICAL_ZONE_DATA_H_
