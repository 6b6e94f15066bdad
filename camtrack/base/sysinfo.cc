/*
 * Answers questions about the processor and the time. The CPU count and frequency are found
 * together on the first call of either getter, kept in globals and returned from there afterwards;
 * the frequency comes from sysfs text that passes through a bounded read and a strict digit
 * parser. The cycle counter and the clock functions use none of that state.
 */
#include "camtrack/base/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "absl/time/clock.h"
#include "base/once.h"

namespace camtrack {
namespace {

constexpr char kTscFrequencyFile[] = "/sys/devices/system/cpu/cpu0/tsc_freq_khz";
constexpr char kMaxFrequencyFile[] =
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";

// Guards the two globals below: the getters pass through it before reading them, so they see the
// values InitSysInfo stored.
base::OnceControl g_sysinfo_once{0};
int g_num_cpus = 0;
double g_cpu_frequency = 1.0;

// Reads up to 1023 bytes of a file and parses them as a number.
bool ReadNumberFile(const char* path, int64_t* value) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  size_t n = 0;
  // One read may return less than asked, so reading goes on to the end of the file or the cap. The
  // buffer gets no terminator; the parser relies on n.
  while (n < sizeof(buf) - 1) {
    const ssize_t r = read(fd, buf + n, sizeof(buf) - 1 - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  return ParseSysfsNumber(buf, n, value);
}

void InitSysInfo() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  g_num_cpus = cpus > 0 ? static_cast<int>(cpus) : 1;
  g_cpu_frequency = CpuFrequencyFromFiles(kTscFrequencyFile, kMaxFrequencyFile);
}

}  // namespace

bool ParseSysfsNumber(const char* text, size_t length, int64_t* value) {
  if (length > 1023) length = 1023;
  size_t i = 0;
  int64_t v = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    const int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // digit 7 still fits and gives INT64_MAX, while an 8 is refused.
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++i;
  }
  if (i == 0) return false;
  if (i < length && text[i] != '\n' && text[i] != '\0') return false;
  *value = v;
  return true;
}

double CpuFrequencyFromFiles(const char* first_path, const char* second_path) {
  int64_t khz = 0;
  // The second file is read only if the first gives no number. A value of 2400000 kHz becomes
  // 2.4e9 Hz.
  if (ReadNumberFile(first_path, &khz) || ReadNumberFile(second_path, &khz)) {
    return static_cast<double>(khz) * 1000.0;
  }
  return 1.0;
}

int NumCPUs() {
  base::CallOnce(&g_sysinfo_once, &InitSysInfo);
  return g_num_cpus;
}

double CpuFrequency() {
  base::CallOnce(&g_sysinfo_once, &InitSysInfo);
  return g_cpu_frequency;
}

// The unit depends on the platform: time stamp counter ticks on x86, virtual timer ticks on
// AArch64, nanoseconds elsewhere.
int64_t CycleCount() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<int64_t>(__builtin_ia32_rdtsc());
#elif defined(__aarch64__)
  int64_t v;
  asm volatile("mrs %0, cntvct_el0" : "=r"(v));
  return v;
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}

int64_t CurrentTimeNanos() { return absl::GetCurrentTimeNanos(); }

int64_t FrameTimeToMillis(absl::Time time) { return absl::ToUnixMillis(time); }

}  // namespace camtrack
