// Costs of the base layer: locks, once checks, status creation, log lines.
#include <benchmark/benchmark.h>

#include "base/mutex.h"
#include "base/once.h"
#include "base/stringprintf.h"
#include "speech/common/status.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  // Static, so that the two-thread run contends for one lock.
  static Mutex mu;
  for (auto _ : state) {
    mu.Lock();
    mu.Unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(2);

void BM_ReaderLock(benchmark::State& state) {
  // Shared in the same way, so two threads measure readers holding the lock together.
  static Mutex mu;
  for (auto _ : state) {
    mu.ReaderLock();
    mu.ReaderUnlock();
  }
}
BENCHMARK(BM_ReaderLock)->Threads(1)->Threads(2);

void BM_CallOnceDone(benchmark::State& state) {
  // Lives across iterations: the first call runs the function, and the rest time the check of a
  // finished once.
  static base::OnceControl once{0};
  for (auto _ : state) {
    base::CallOnce(&once, [] {});
  }
}
BENCHMARK(BM_CallOnceDone);

void BM_StatusOk(benchmark::State& state) {
  for (auto _ : state) {
    speech::Res r;
    // Keeps the compiler from removing an object that nothing else uses.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusOk);

void BM_StatusErrorWithMessage(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed in each iteration, so the time covers both.
    speech::Res r(vesko::INVALID_PARAMETER, "bad value");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusErrorWithMessage);

void BM_StringPrintf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::StringPrintf("%s:%d %f", "file", 42, 1.5));
  }
}
BENCHMARK(BM_StringPrintf);

}  // namespace
