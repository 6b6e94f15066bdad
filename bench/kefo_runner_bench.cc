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
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "bench/kefo_bench_network.h"
#include "benchmark/benchmark.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"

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

void Counters(benchmark::State& state, int weight_type, int frames_per_iteration) {
  const double frames = frames_per_iteration;
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rtf"] = benchmark::Counter(
      frames * kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
  const double bytes = WeightBytesPerFrame(weight_type) * frames;
  state.counters["weight_GB/s"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bw_frac"] = benchmark::Counter(bytes / ReadBandwidth(),
                                                 benchmark::Counter::kIsIterationInvariantRate);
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
  for (auto _ : state) {
    runner->ClearBatches();
    std::copy(x.begin(), x.end(), runner->GetInputBuffer(0));
    runner->Run();
    benchmark::DoNotOptimize(runner->GetOutputBuffer(0)[0]);
  }
  Counters(state, weight_type, frames);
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

// The same network's step with Eigen: gates = W x + R h + b in block order
// (output, cell, forget, input), c = f c + i g, h = P (o tanh c).
void BM_EigenStep(benchmark::State& state) {
  using Matrix = Eigen::MatrixXf;
  using Vector = Eigen::VectorXf;
  std::vector<Matrix> w, r, p;
  std::vector<Vector> b, c, h;
  for (int l = 0; l < kLayers; ++l) {
    const int n_in = l == 0 ? kInputs : kProjection;
    w.push_back(Matrix::Random(4 * kCells, n_in));
    r.push_back(Matrix::Random(4 * kCells, kProjection));
    p.push_back(Matrix::Random(kProjection, kCells));
    b.push_back(Vector::Random(4 * kCells));
    c.push_back(Vector::Zero(kCells));
    h.push_back(Vector::Zero(kProjection));
  }
  const Matrix out_w = Matrix::Random(kOutputs, kProjection);
  const Vector out_b = Vector::Random(kOutputs);
  const Vector x = Vector::Random(kInputs);
  Vector gates(4 * kCells), y(kOutputs);
  auto sigmoid = [](const auto& v) { return (1.0f + (-v.array()).exp()).inverse(); };
  for (auto _ : state) {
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
  Counters(state, kefo::TYPE_FLOAT, 1);
}
BENCHMARK(BM_EigenStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
