// The matrix cores' hidden-layer product (MultiplyHiddenLayer) of the float,
// unsigned and signed cores on 4 frames × 1024 → 1024 and 2048 → 2048 units,
// one output column (one unit, 4 frames, 1024 inputs), and Eigen computing the
// same float product from the same buffers in the same run.
//
// Counters: macs_per_s (multiply-accumulates per second on one core) and the
// same against the core's peak for their kind, each measured by a
// register-only loop of fma_peak.h: fma_peak_frac for the float products
// (8-lane FMAs), madd_peak_frac for the integer cores (vpmaddwd with vpaddd,
// sixteen 16-bit multiply-accumulates per step, which is why an integer core
// can exceed the float FMA peak). Eigen may reorder its sums; the float core
// keeps one fma chain per sum in ascending order.
#include <cstdint>
#include <random>
#include <type_traits>

#include <Eigen/Core>

#include "benchmark/benchmark.h"
#include "bench/fma_peak.h"
#include "bench/output.h"
#include "speech/vesko3/dnn/slow_matrix_cores.h"
#include "util/math/fastmatrix/fast_matrix.h"
#include "util/math/fastmatrix/fast_vector.h"

namespace vesko {
namespace {

constexpr int kFrames = 4;

template <typename T>
void Fill(std::mt19937* random, util_math::FastMatrix<T>* m) {
  for (int64_t b = 0; b < m->NumBlocks(); ++b) {
    T* block = m->MutableBlock(b);
    for (int64_t i = 0; i < m->BlockSize(); ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        block[i] = std::uniform_real_distribution<float>(-1, 1)(*random);
      } else {
        block[i] = static_cast<T>(
            std::uniform_int_distribution<int>(-100, 100)(*random));
      }
    }
  }
}

enum class Arithmetic { kFloat, kInteger };

template <typename Core>
constexpr Arithmetic ArithmeticOf() {
  return std::is_same_v<Core, SlowFloatMatrixCore> ? Arithmetic::kFloat : Arithmetic::kInteger;
}

// seconds: the timed loop's CPU time (bench::LoopTime), for the fraction.
void SetCounters(benchmark::State& state, Arithmetic arithmetic, double macs_per_iteration,
                 double seconds) {
  const double macs = macs_per_iteration * state.iterations();
  state.counters["macs_per_s"] =
      benchmark::Counter(macs, benchmark::Counter::kIsRate);
  const bool is_float = arithmetic == Arithmetic::kFloat;
  const double peak = is_float ? bench::FmaPeak() : bench::MaddPeak();
  if (peak > 0 && seconds > 0) {
    state.counters[is_float ? "fma_peak_frac" : "madd_peak_frac"] = macs / seconds / peak;
  }
}

// The hidden-layer product of Core: 4 frames of n inputs into n units.
template <typename Core>
void BM_MultiplyHiddenLayer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(5);
  Core core;
  typename Core::Activations input;
  input.Resize(kFrames, n);
  typename Core::Weights weights;
  weights.Resize(n, n);
  typename Core::Bias bias;
  bias.Resize(n);
  Fill(&random, &input);
  Fill(&random, &weights);
  typename Core::Sums sums;
  const bench::LoopTime loop;
  for (auto _ : state) {
    core.MultiplyHiddenLayer(input, weights, bias, &sums);
    benchmark::DoNotOptimize(sums.data());
  }
  SetCounters(state, ArithmeticOf<Core>(), double{kFrames} * n * n, loop.Seconds());
}

// One unit for every frame: the output column the score caches compute.
template <typename Core>
void BM_MultiplyHiddenColumn(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(5);
  Core core;
  typename Core::Activations input;
  input.Resize(kFrames, n);
  typename Core::Weights weights;
  weights.Resize(1, n);
  Fill(&random, &input);
  Fill(&random, &weights);
  typename Core::Row row;
  weights.GetBlock(0, &row);
  const typename Core::Tag::BiasType bias = 1;
  typename Core::Column sums;
  const bench::LoopTime loop;
  for (auto _ : state) {
    core.MultiplyHiddenColumn(input, row, &bias, &sums);
    benchmark::DoNotOptimize(sums.data());
  }
  SetCounters(state, ArithmeticOf<Core>(), double{kFrames} * n, loop.Seconds());
}

// Eigen's float product over the same FastMatrix buffers (rows of block
// stride), bias added per unit.
void BM_EigenFloatProduct(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 random(5);
  util_math::FastMatrix<float> input, weights;
  input.Resize(kFrames, n);
  weights.Resize(n, n);
  Fill(&random, &input);
  Fill(&random, &weights);
  util_math::FastVector<float> bias;
  bias.Resize(n);
  util_math::FastMatrix<float> sums;
  sums.Resize(kFrames, n);
  using RowMajor =
      Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ConstView = Eigen::Map<const RowMajor, 0, Eigen::OuterStride<>>;
  using View = Eigen::Map<RowMajor, 0, Eigen::OuterStride<>>;
  const ConstView x(input.data(), kFrames, n,
                    Eigen::OuterStride<>(input.block_stride() / 4));
  const ConstView w(weights.data(), n, n,
                    Eigen::OuterStride<>(weights.block_stride() / 4));
  const Eigen::Map<const Eigen::RowVectorXf> b(bias.data(), n);
  View out(sums.MutableBlock(0), kFrames, n,
           Eigen::OuterStride<>(sums.block_stride() / 4));
  const bench::LoopTime loop;
  for (auto _ : state) {
    out.noalias() = x * w.transpose();
    out.rowwise() += b;
    benchmark::DoNotOptimize(sums.data());
  }
  SetCounters(state, Arithmetic::kFloat, double{kFrames} * n * n, loop.Seconds());
}

// The peaks themselves, as lane-operations per second: float FMA lanes
// (fma_peak) and 16-bit multiply-accumulates (madd_peak).
void BM_FmaPeak(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::FmaPeak());
    benchmark::DoNotOptimize(bench::MaddPeak());
  }
  state.counters["fma_peak"] = bench::FmaPeak();
  state.counters["madd_peak"] = bench::MaddPeak();
}

BENCHMARK(BM_FmaPeak)->Iterations(1);
// 256 → 256 keeps the weights (256 KiB) in the core's cache; at 1024 and
// 2048 the float weights stream from memory, one 4-byte weight per four
// multiply-accumulates.
BENCHMARK(BM_EigenFloatProduct)->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenLayer, SlowFloatMatrixCore)
    ->Arg(256)->Arg(1024)->Arg(2048);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenLayer, SlowUnsignedIntMatrixCore)
    ->Arg(1024)->Arg(2048);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenLayer, SlowSignedIntMatrixCore)
    ->Arg(1024)->Arg(2048);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenColumn, SlowFloatMatrixCore)->Arg(1024);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenColumn, SlowUnsignedIntMatrixCore)
    ->Arg(1024);
BENCHMARK_TEMPLATE(BM_MultiplyHiddenColumn, SlowSignedIntMatrixCore)
    ->Arg(1024);

}  // namespace
}  // namespace vesko
