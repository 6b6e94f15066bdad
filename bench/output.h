// How the Google Benchmark programs print: colour only on a terminal, and
// ratios (a fraction of a peak, a real-time factor) as plain numbers.
// Header only.
#ifndef BENCH_OUTPUT_H_
#define BENCH_OUTPUT_H_

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>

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

// A console reporter that prints the named counters (ratios: a real-time
// factor, a fraction of a peak) as plain decimals of four significant
// digits, where the library's reporter gives a value below 0.01 an SI prefix
// ("1.40298m" for 0.00140298). Every other part of a row prints as the
// library prints it: each counter's column is taken from the library's own
// rendering of the row with that counter alone.
class RatioConsoleReporter : public benchmark::ConsoleReporter {
 public:
  RatioConsoleReporter(OutputOptions options, std::set<std::string> plain)
      : ConsoleReporter(options), plain_(std::move(plain)) {}

  // "0.001403", "0.7300", "12.30"; "0" for zero.
  static std::string Plain(double value) {
    if (value == 0) return "0";
    if (!std::isfinite(value)) return std::to_string(value);
    const int decimals =
        std::max(0, std::min(12, 3 - static_cast<int>(std::floor(std::log10(std::fabs(value))))));
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
  }

 protected:
  void PrintRunData(const Run& run) override {
    const bool percentages = run.run_type == Run::RT_Aggregate &&
                             run.aggregate_unit == benchmark::kPercentage;
    if (run.error_occurred || percentages) {
      ConsoleReporter::PrintRunData(run);
      return;
    }
    Run bare = run;
    bare.counters.clear();
    bare.report_label.clear();
    const std::string head = Render(bare);
    const size_t end = head.rfind('\n');
    const std::string prefix = head.substr(0, end), newline = head.substr(end);
    std::string line = prefix;
    for (const auto& [name, counter] : run.counters) {
      if (plain_.count(name) != 0) {
        const std::string value = Plain(counter.value);
        if (output_options_ & OO_Tabular) {
          const int width = static_cast<int>(std::max<size_t>(10, name.size()));
          char field[128];
          std::snprintf(field, sizeof(field), " %*s", width, value.c_str());
          line += field;
        } else {
          line += " " + name + "=" + value;
        }
        continue;
      }
      Run one = bare;
      one.counters[name] = counter;
      const std::string with = Render(one);
      line += with.substr(prefix.size(), with.rfind('\n') - prefix.size());
    }
    if (!run.report_label.empty()) {
      Run labelled = bare;
      labelled.report_label = run.report_label;
      const std::string with = Render(labelled);
      line += with.substr(prefix.size(), with.rfind('\n') - prefix.size());
    }
    GetOutputStream() << line << newline;
  }

 private:
  // The library's rendering of one row.
  std::string Render(const Run& run) {
    std::ostream& out = GetOutputStream();
    std::ostringstream text;
    SetOutputStream(&text);
    ConsoleReporter::PrintRunData(run);
    SetOutputStream(&out);
    return text.str();
  }

  std::set<std::string> plain_;
};

}  // namespace bench

#endif  // BENCH_OUTPUT_H_
