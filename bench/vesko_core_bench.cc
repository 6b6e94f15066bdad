// Thread pool round trips and creation by class name.
#include <memory>

#include "benchmark/benchmark.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/core/thread_pool.h"

namespace vesko {
namespace {

class BenchNoop : public Runnable {
 public:
  Res Run() override { return Res::OK(); }
};

class BenchObject : public Object {};
// Both registry benches look this class up by the string "BenchObject", so a rename has to reach
// those strings too.
REGISTER_CLASS(BenchObject);

// Schedule one job and wait for its future: queueing, waking a worker and
// handing the status back.
void BM_ThreadPoolScheduleAndWait(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), true);
  if (!pool.Start().ok()) {
    state.SkipWithError("pool did not start");
    return;
  }
  for (auto _ : state) {
    // Waiting within the loop body keeps this stack Future alive until its job has finished.
    Future done;
    pool.ScheduleWithFuture(new BenchNoop, &done);
    benchmark::DoNotOptimize(done.Wait());
  }
}
// The job runs on a worker while this thread blocks in Wait(), so wall time is used: this thread's
// CPU time would miss the worker's share.
BENCHMARK(BM_ThreadPoolScheduleAndWait)->Arg(1)->Arg(4)->UseRealTime();

// A batch of 64 jobs in flight at once.
void BM_ThreadPoolBatch64(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), true);
  if (!pool.Start().ok()) {
    state.SkipWithError("pool did not start");
    return;
  }
  for (auto _ : state) {
    Future done[64];
    for (Future& f : done) pool.ScheduleWithFuture(new BenchNoop, &f);
    for (Future& f : done) benchmark::DoNotOptimize(f.Wait());
  }
  // One iteration counts as 64 items: 1000 iterations report 64000 jobs, which makes the rate
  // comparable with single jobs.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ThreadPoolBatch64)->Arg(1)->Arg(4)->UseRealTime();

void BM_ObjectRegistryCreate(benchmark::State& state) {
  ObjectRegistry* registry = ObjectRegistry::Instance::get();
  for (auto _ : state) {
    std::unique_ptr<Object> object(registry->Create("BenchObject"));
    benchmark::DoNotOptimize(object.get());
  }
}
BENCHMARK(BM_ObjectRegistryCreate);

void BM_ObjectRegistryInstantiate(benchmark::State& state) {
  ObjectRegistry* registry = ObjectRegistry::Instance::get();
  for (auto _ : state) {
    // Instantiate fills a raw pointer that the bench deletes; starting from null keeps the delete
    // harmless if nothing is stored.
    BenchObject* object = nullptr;
    benchmark::DoNotOptimize(registry->Instantiate("BenchObject", &object));
    delete object;
  }
}
BENCHMARK(BM_ObjectRegistryInstantiate);

}  // namespace
}  // namespace vesko
