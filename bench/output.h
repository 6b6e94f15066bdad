// How the Google Benchmark programs print: colour only on a terminal, and
// ratios (a fraction of a peak, a real-time factor) as plain numbers.
// Header only.
#ifndef BENCH_OUTPUT_H_
#define BENCH_OUTPUT_H_

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bench {

// Output options for a program's own console reporter. A ConsoleReporter made
// with its defaults colours everything, also into a file or a pipe; these
// colour only a terminal, as the library's own reporter does, unless
// --benchmark_color=true|false says otherwise. Call it before
// benchmark::Initialize, which takes the flag out of argv.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  const char* term = std::getenv("TERM");
  bool color = isatty(STDOUT_FILENO) != 0 && term != nullptr && *term != '\0' &&
               std::strcmp(term, "dumb") != 0;
  constexpr char kFlag[] = "--benchmark_color=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) != 0) continue;
    const char* value = argv[i] + sizeof(kFlag) - 1;
    if (std::strcmp(value, "auto") == 0) continue;
    color = std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0 ||
            std::strcmp(value, "1") == 0;
  }
  return color ? benchmark::ConsoleReporter::OO_ColorTabular
               : benchmark::ConsoleReporter::OO_Tabular;
}

// The time of a benchmark's timed loop, on the clock the library divides its
// rate counters by: the benchmark thread's CPU time, or the wall time for a
// benchmark registered with UseRealTime(). Made just before the loop, it
// gives the seconds to divide by for a counter that is a ratio, which the
// console would show with a "/s" (or "s") unit had it the kIsRate flag.
class LoopTime {
 public:
  enum Clock { kThreadCpu, kWall };
  explicit LoopTime(Clock clock = kThreadCpu) : clock_(clock), start_(Now()) {}
  double Seconds() const { return Now() - start_; }

 private:
  double Now() const {
    timespec t;
    clock_gettime(clock_ == kWall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
  }
  Clock clock_;
  double start_;
};

}  // namespace bench

#endif  // BENCH_OUTPUT_H_
