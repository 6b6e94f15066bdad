// System information and clocks of the camera library: CPU count and
// frequency, a cycle counter, wall time in nanoseconds and frame times.
#ifndef CAMTRACK_BASE_SYSINFO_H_
#define CAMTRACK_BASE_SYSINFO_H_

#include <cstddef>
#include <cstdint>

#include "absl/time/time.h"

namespace camtrack {

// The number of online processors, computed once.
int NumCPUs();

// The CPU frequency in Hz from the first sysfs file that holds a number
// (tsc_freq_khz, else cpufreq/cpuinfo_max_freq, both in kHz); 1.0 without
// either. Computed once.
double CpuFrequency();

// The frequency rule over two files, for tests: kHz × 1000 from the first
// file that holds a number, else 1.0.
double CpuFrequencyFromFiles(const char* first_path, const char* second_path);

// A file holds a number when its first 1023 bytes are decimal digits
// followed by the end of the text or a newline.
bool ParseSysfsNumber(const char* text, size_t length, int64_t* value);

// A raw, monotonic-enough cycle count for measuring short waits.
int64_t CycleCount();

// Wall time in nanoseconds: Abseil's cycle clock calibrated against the
// real-time clock. Never fails.
int64_t CurrentTimeNanos();

// A frame time in milliseconds since the epoch, rounded toward negative
// infinity and saturating: the infinite past gives INT64_MIN, the infinite
// future INT64_MAX.
int64_t FrameTimeToMillis(absl::Time time);

}  // namespace camtrack

#endif  // CAMTRACK_BASE_SYSINFO_H_
