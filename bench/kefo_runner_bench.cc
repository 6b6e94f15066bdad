// The kefo network runner on an acoustic-model sized network: five LSTM
// layers (768 cells, projection 256, 40 inputs to the first) and a fully
// connected output of 8,000 units, float and 8-bit, one slot; run per frame
// (sequence 1) and per sequence (100 frames); beside it one step of the
// same network written with Eigen (the same gate maths); 3 threads against
// 1; and 1 to 8 runners at once, one thread each.
//
// Counters: rtf, the real-time factor on one core at 100 frames a second;
// weight_GB/s, the weight bytes a frame reads; bw_frac, that rate over the
// core's streaming read bandwidth (read_GB/s), measured once with a plain
// sum over 256 MB.
//
// BM_Target* print each target beside its peer in one run (ratio, target,
// met): 8-bit over float per frame and per sequence and float over Eigen
// (one core: taskset -c 4), two threads over one (two cores: taskset -c
// 4,5), four concurrent runners over one (four cores: taskset -c 4-7).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "Eigen/Core"
#include "bench/kefo_bench_network.h"
#include "bench/output.h"
#include "benchmark/benchmark.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"
#include "speech/vesko3/core/thread_pool.h"

namespace {

using kefo::testing::FillMatrix;
using kefo::testing::RandomFloats;

using kefo_bench::kCells;
using kefo_bench::kInputs;
using kefo_bench::kLayers;
using kefo_bench::kOutputs;
using kefo_bench::kProjection;
using kefo_bench::Network;
constexpr double kFrameSeconds = 0.01;

double ReadBandwidth() {
  static const double bandwidth = [] {
    // Integer sums vectorise, so the loop runs at the speed of memory.
    std::vector<uint64_t> v(size_t{256} << 20 >> 3, 1);
    uint64_t sum = 0;
    for (uint64_t x : v) sum += x;  // Touch once.
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (uint64_t x : v) sum += x;
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::max(best, double(v.size() * sizeof(uint64_t)) / s);
    }
    benchmark::DoNotOptimize(sum);
    return best;
  }();
  return bandwidth;
}

double WeightBytesPerFrame(int weight_type) {
  const double per_layer_0 = 4.0 * kCells * (kInputs + kProjection) + double(kProjection) * kCells;
  const double per_layer = 4.0 * kCells * (2 * kProjection) + double(kProjection) * kCells;
  const double elements = per_layer_0 + (kLayers - 1) * per_layer + double(kProjection) * kOutputs;
  return elements * (weight_type == kefo::TYPE_FLOAT ? 4 : 1);
}

// seconds: the timed loop's wall time (bench::LoopTime; these benchmarks use
// real time), for the ratios rtf and bw_frac.
void Counters(benchmark::State& state, int weight_type, int frames_per_iteration,
              double seconds) {
  const double frames = frames_per_iteration;
  const double all_frames = frames * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  if (all_frames > 0) state.counters["rtf"] = seconds / (all_frames * kFrameSeconds);
  const double bytes = WeightBytesPerFrame(weight_type) * frames;
  state.counters["weight_GB/s"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (seconds > 0) {
    state.counters["bw_frac"] =
        bytes * static_cast<double>(state.iterations()) / seconds / ReadBandwidth();
  }
  state.counters["read_GB/s"] = ReadBandwidth() * 1e-9;
}

// range(0): weight type; range(1): frames per Run; range(2): threads.
void BM_Runner(benchmark::State& state) {
  const int weight_type = state.range(0), frames = state.range(1), threads = state.range(2);
  std::unique_ptr<kefo::NetworkInferenceRunner> runner(
      kefo::InferenceEngine::createRunner(Network(weight_type), 1, threads, frames));
  if (runner == nullptr) {
    state.SkipWithError("runner refused");
    return;
  }
  const std::vector<float> x = RandomFloats(frames * kInputs, 7);
  const bench::LoopTime loop(bench::LoopTime::kWall);
  for (auto _ : state) {
    runner->ClearBatches();
    std::copy(x.begin(), x.end(), runner->GetInputBuffer(0));
    runner->Run();
    benchmark::DoNotOptimize(runner->GetOutputBuffer(0)[0]);
  }
  Counters(state, weight_type, frames, loop.Seconds());
}
BENCHMARK(BM_Runner)
    ->ArgNames({"uint8", "frames", "threads"})
    ->Args({kefo::TYPE_FLOAT, 1, 1})
    ->Args({kefo::TYPE_UINT8, 1, 1})
    ->Args({kefo::TYPE_FLOAT, 100, 1})
    ->Args({kefo::TYPE_UINT8, 100, 1})
    ->Args({kefo::TYPE_FLOAT, 100, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One runner per benchmark thread, each with one compute thread. The time
// column is the wall time over the frames of all runners together, so
// 1 / time is the aggregate frame rate.
void BM_ConcurrentRunners(benchmark::State& state) {
  const int weight_type = state.range(0);
  const auto& net = Network(weight_type);
  std::unique_ptr<kefo::NetworkInferenceRunner> runner(
      kefo::InferenceEngine::createRunner(net, 1, 1, 1));
  const std::vector<float> x = RandomFloats(kInputs, 7 + state.thread_index());
  for (auto _ : state) {
    runner->ClearBatches();
    std::copy(x.begin(), x.end(), runner->GetInputBuffer(0));
    runner->Run();
    benchmark::DoNotOptimize(runner->GetOutputBuffer(0)[0]);
  }
}
BENCHMARK(BM_ConcurrentRunners)
    ->ArgNames({"uint8"})
    ->Arg(kefo::TYPE_FLOAT)
    ->Arg(kefo::TYPE_UINT8)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) {
      Network(kefo::TYPE_FLOAT);
      Network(kefo::TYPE_UINT8);
    });

// What a runner with two threads pays per layer stage beyond the work: one
// no-op task handed to a pool worker and waited for (schedule, wake-up,
// completion, wake-up). Run on two cores (taskset -c 4,5).
void BM_StageHandOver(benchmark::State& state) {
  struct NoOp : vesko::Runnable {
    speech::Res Run() override { return speech::Res::OK(); }
  };
  vesko::ThreadPool pool(1, /*create_now=*/true);
  if (!pool.Start().ok()) {
    state.SkipWithError("pool did not start");
    return;
  }
  for (auto _ : state) {
    vesko::Future future;
    if (!pool.ScheduleWithFuture(new NoOp, &future).ok()) {
      state.SkipWithError("schedule failed");
      return;
    }
    future.Wait();
  }
}
BENCHMARK(BM_StageHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same network's step with Eigen: gates = W x + R h + b in block order
// (output, cell, forget, input), c = f c + i g, h = P (o tanh c).
struct EigenNetwork {
  using Matrix = Eigen::MatrixXf;
  using Vector = Eigen::VectorXf;
  std::vector<Matrix> w, r, p;
  std::vector<Vector> b, c, h;
  Matrix out_w = Matrix::Random(kOutputs, kProjection);
  Vector out_b = Vector::Random(kOutputs);
  Vector x = Vector::Random(kInputs);
  Vector gates{4 * kCells}, y{kOutputs};
  EigenNetwork() {
    for (int l = 0; l < kLayers; ++l) {
      const int n_in = l == 0 ? kInputs : kProjection;
      w.push_back(Matrix::Random(4 * kCells, n_in));
      r.push_back(Matrix::Random(4 * kCells, kProjection));
      p.push_back(Matrix::Random(kProjection, kCells));
      b.push_back(Vector::Random(4 * kCells));
      c.push_back(Vector::Zero(kCells));
      h.push_back(Vector::Zero(kProjection));
    }
  }
  void Step() {
    auto sigmoid = [](const auto& v) { return (1.0f + (-v.array()).exp()).inverse(); };
    const Vector* in = &x;
    for (int l = 0; l < kLayers; ++l) {
      gates.noalias() = w[l] * *in;
      gates.noalias() += r[l] * h[l];
      gates += b[l];
      const Vector o = sigmoid(gates.segment(0, kCells));
      const Vector g = gates.segment(kCells, kCells).array().tanh();
      const Vector f = sigmoid(gates.segment(2 * kCells, kCells));
      const Vector i = sigmoid(gates.segment(3 * kCells, kCells));
      c[l] = f.cwiseProduct(c[l]) + i.cwiseProduct(g);
      const Vector m = o.cwiseProduct(Vector(c[l].array().tanh()));
      h[l].noalias() = p[l] * m;
      in = &h[l];
    }
    y.noalias() = out_w * *in;
    y += out_b;
    benchmark::DoNotOptimize(y.data());
  }
};

void BM_EigenStep(benchmark::State& state) {
  EigenNetwork net;
  const bench::LoopTime loop(bench::LoopTime::kWall);
  for (auto _ : state) net.Step();
  Counters(state, kefo::TYPE_FLOAT, 1, loop.Seconds());
}
BENCHMARK(BM_EigenStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The targets, each measured in one run beside its peer: the two sides
// alternate round by round (so that load from elsewhere on the machine
// falls on both) and the medians of their times are compared. CPU times are
// the process's, so they include every thread's work.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Timed {
  std::vector<double> wall, cpu;
  template <typename Fn>
  void Add(Fn&& fn) {
    const double w = WallSeconds(), c = CpuSeconds();
    fn();
    cpu.push_back(CpuSeconds() - c);
    wall.push_back(WallSeconds() - w);
  }
  double Wall() const { return Median(wall); }
  double Cpu() const { return Median(cpu); }
  // The fastest round: the least disturbed by other work on the machine.
  double BestWall() const { return *std::min_element(wall.begin(), wall.end()); }
};

struct Runner {
  std::unique_ptr<kefo::NetworkInferenceRunner> runner;
  std::vector<float> x;
  Runner(int weight_type, int frames, int threads, uint32_t seed = 7)
      : runner(kefo::InferenceEngine::createRunner(Network(weight_type), 1, threads, frames)),
        x(RandomFloats(frames * kInputs, seed)) {}
  void Run() {
    runner->ClearBatches();
    std::copy(x.begin(), x.end(), runner->GetInputBuffer(0));
    runner->Run();
    benchmark::DoNotOptimize(runner->GetOutputBuffer(0)[0]);
  }
};

// Sets ours_ms and peer_ms (per frame, CPU medians), ratio (peer time over
// ours, CPU), ratio_wall (medians), ratio_best (fastest rounds), target,
// and met (1 when ratio >= target).
void Compare(benchmark::State& state, const Timed& ours, const Timed& peer, double frames,
             double target) {
  state.counters["ours_ms"] = 1e3 * ours.Cpu() / frames;
  state.counters["peer_ms"] = 1e3 * peer.Cpu() / frames;
  state.counters["ratio"] = peer.Cpu() / ours.Cpu();
  state.counters["ratio_wall"] = peer.Wall() / ours.Wall();
  state.counters["ratio_best"] = peer.BestWall() / ours.BestWall();
  state.counters["target"] = target;
  state.counters["met"] = peer.Cpu() / ours.Cpu() >= target ? 1 : 0;
}

// The 8-bit runner (ours) against the float runner (peer), per frame
// (sequence 1) and per 100-frame sequence; target 1.2.
void BM_TargetEightBitOverFloat(benchmark::State& state) {
  const int frames = state.range(0);
  Runner u8(kefo::TYPE_UINT8, frames, 1), fl(kefo::TYPE_FLOAT, frames, 1);
  Timed ours, peer;
  const int rounds = frames == 1 ? 300 : 15;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) u8.Run(), fl.Run();
    for (int i = 0; i < rounds; ++i) {
      ours.Add([&] { u8.Run(); });
      peer.Add([&] { fl.Run(); });
    }
  }
  Compare(state, ours, peer, frames, 1.2);
}
BENCHMARK(BM_TargetEightBitOverFloat)->ArgName("frames")->Arg(1)->Arg(100)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The float runner (ours) against the Eigen step (peer), per frame; target 1.
void BM_TargetFloatOverEigen(benchmark::State& state) {
  Runner fl(kefo::TYPE_FLOAT, 1, 1);
  EigenNetwork eigen;
  Timed ours, peer;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) fl.Run(), eigen.Step();
    for (int i = 0; i < 300; ++i) {
      ours.Add([&] { fl.Run(); });
      peer.Add([&] { eigen.Step(); });
    }
  }
  Compare(state, ours, peer, 1, 1.0);
}
BENCHMARK(BM_TargetFloatOverEigen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// num_threads 2 (ours) against 1 (peer) on a 100-frame sequence, by wall
// time: run on two cores (taskset -c 4,5); target 1.3. ours_cpu_ms is the
// process CPU per frame with two threads (the pool's waiting included).
void BM_TargetTwoThreads(benchmark::State& state) {
  const int weight_type = state.range(0);
  Runner two(weight_type, 100, 2), one(weight_type, 100, 1);
  Timed ours, peer;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) two.Run(), one.Run();
    for (int i = 0; i < 15; ++i) {
      ours.Add([&] { two.Run(); });
      peer.Add([&] { one.Run(); });
    }
  }
  state.counters["ours_ms"] = 1e3 * ours.Wall() / 100;
  state.counters["peer_ms"] = 1e3 * peer.Wall() / 100;
  state.counters["ours_cpu_ms"] = 1e3 * ours.Cpu() / 100;
  state.counters["peer_cpu_ms"] = 1e3 * peer.Cpu() / 100;
  state.counters["ratio"] = peer.Wall() / ours.Wall();
  state.counters["ratio_best"] = peer.BestWall() / ours.BestWall();
  state.counters["target"] = 1.3;
  state.counters["met"] = peer.Wall() / ours.Wall() >= 1.3 ? 1 : 0;
}
BENCHMARK(BM_TargetTwoThreads)->ArgName("uint8")->Arg(kefo::TYPE_FLOAT)->Arg(kefo::TYPE_UINT8)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four runners, one thread each, computing 100 single frames at once on
// threads of their own (ours), against one runner alone (peer): the
// aggregate frame rate over the wall time, as a multiple of one runner's;
// run on four cores (taskset -c 4-7); target 3.5. four_cpu_ms against
// one_cpu_ms (CPU per frame and runner) shows what the runners cost each
// other (shared caches, memory, locks) apart from the scheduling of the
// machine's other work.
void BM_TargetFourRecognizers(benchmark::State& state) {
  const int weight_type = state.range(0);
  constexpr int kRunners = 4, kFrames = 100;
  std::vector<std::unique_ptr<Runner>> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(std::make_unique<Runner>(weight_type, 1, 1, 7 + i));
  }
  auto frames = [](Runner* r) {
    for (int f = 0; f < kFrames; ++f) r->Run();
  };
  Timed four, one;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      four.Add([&] {
        std::vector<std::thread> threads;
        for (auto& r : runners) threads.emplace_back(frames, r.get());
        for (std::thread& t : threads) t.join();
      });
      one.Add([&] { frames(runners[0].get()); });
    }
  }
  const double speedup = kRunners * one.Wall() / four.Wall();
  state.counters["one_ms"] = 1e3 * one.Wall() / kFrames;
  state.counters["four_ms"] = 1e3 * four.Wall() / kFrames;
  state.counters["four_cpu_ms"] = 1e3 * four.Cpu() / (kRunners * kFrames);
  state.counters["one_cpu_ms"] = 1e3 * one.Cpu() / kFrames;
  state.counters["speedup"] = speedup;
  state.counters["speedup_best"] = kRunners * one.BestWall() / four.BestWall();
  state.counters["target"] = 3.5;
  state.counters["met"] = speedup >= 3.5 ? 1 : 0;
}
BENCHMARK(BM_TargetFourRecognizers)->ArgName("uint8")->Arg(kefo::TYPE_UINT8)
    ->Arg(kefo::TYPE_FLOAT)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
