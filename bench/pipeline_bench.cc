// Objects per second through a chain of transit streams carrying 40-value
// frames, read by 1 or 4 tee consumers on their own threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/tee.h"

namespace vesko {
namespace {

// Hands out `count` frames, then END_OF_STREAM.
class FrameSource : public InputStream {
 public:
  explicit FrameSource(int64_t count) : count_(count) {}
  Res Read(ObjectPtr* out) override {
    // Once the count is used up, every later Read reports the end again and leaves out untouched.
    if (produced_ >= count_) return Res(END_OF_STREAM);
    auto frame = std::make_shared<Frame>();
    frame->SetDimension(40);
    frame->index = static_cast<int32_t>(produced_++);
    *out = std::move(frame);
    return Res();
  }

 private:
  int64_t count_;
  int64_t produced_ = 0;
};

// A consumer connected through the tee.
class Consumer : public TransitStream {
 public:
  using TransitStream::input;
};

void BM_TransitChain(benchmark::State& state) {
  const int chain = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  constexpr int64_t kFrames = 2000;
  for (auto _ : state) {
    // Built anew for each iteration, since a FrameSource cannot rewind; wiring the chain and
    // starting the threads are therefore timed too.
    std::shared_ptr<InputStream> head = std::make_shared<FrameSource>(kFrames);
    for (int i = 0; i < chain; ++i) {
      auto next = std::make_shared<CopyStream>();
      ConnectThroughTee(head, next);
      head = next;
    }
    std::vector<std::shared_ptr<Consumer>> sinks(consumers);
    for (auto& sink : sinks) {
      sink = std::make_shared<Consumer>();
      ConnectThroughTee(head, sink);
    }
    std::vector<std::thread> threads;
    for (auto& sink : sinks) {
      // The capture refers to the vector's element, not to a loop variable, so it stays valid as
      // long as sinks keeps its size and outlives the threads, which the joins below ensure.
      threads.emplace_back([&sink] {
        ObjectPtr o;
        while (!sink->input()->Read(&o).IsError()) {
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // A frame counts once, at the source, whatever the chain length or number of consumers: {30, 4}
  // still adds 2000 per iteration, not 8000.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// The reading happens on the consumer threads, so the benchmark thread's CPU time would miss it;
// wall time covers it.
BENCHMARK(BM_TransitChain)
    ->Args({1, 1})
    ->Args({30, 1})
    ->Args({30, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesko
