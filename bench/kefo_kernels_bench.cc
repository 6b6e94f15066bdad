// The kefo layers' float products (MatrixView) against Eigen and OpenBLAS
// (one thread) at the same shapes and layouts, and the 8-bit products
// (quantize + QuantizedMatrixProduct) through gemmlowp, on weights prepared
// once (QuantizedWeights) and through the own kernels, against gemmlowp's
// EightBitIntGemm called directly and the float product of the same shape. Float cases report GFLOP/s and fma_peak_frac
// (the share of one core's 8-lane FMA peak); 8-bit cases report outputs/s.
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Eigen/Core"
#include "bench/fma_peak.h"
#include "bench/output.h"
#include "benchmark/benchmark.h"
#include "gemmlowp/eight_bit_int_gemm/eight_bit_int_gemm.h"
#include "speech/kefo/engines/net/impl/matrix_view.h"
#include "speech/kefo/utils/quantization_utils.h"

extern "C" {
#include <cblas.h>
// Times matrix products on random data of fixed seeds, so that competing kernels get equal inputs.
// The float benchmarks build a FloatCase, run one product per iteration and pass the loop's time
// to Report. The 8-bit ones build a QuantCase and report through Outputs, as does the float
// product that is set beside them. Buffers are allocated and filled before the timed loop, and
// each result pointer goes through DoNotOptimize, except in the thread benchmark. FloatShapes and
// QuantShapes supply the sizes, which the benchmarks read back by position with state.range.
void openblas_set_num_threads(int num_threads);
}

namespace {

using kefo::MatrixView;

std::vector<float> Random(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Weights of outputs × depth (column-major, or one row per output), a batch
// of depth × cols inputs and the outputs × cols result.
struct FloatCase {
  // These three must stay declared before the vectors: members are initialised in declaration
  // order, and the sizes of a, b and c are computed from them.
  int outputs, depth, cols;
  std::vector<float> a, b, c;
  FloatCase(const benchmark::State& state)
      : outputs(state.range(0)), depth(state.range(1)), cols(state.range(2)),
        a(Random(int64_t{outputs} * depth, 1)), b(Random(int64_t{depth} * cols, 2)),
        c(int64_t{outputs} * cols) {}
  // The shape is outputs by depth for both weight layouts; the view does not record which one is
  // meant, so the flag passed with it to the product decides. The views point into the vectors, so
  // the case must outlive them.
  MatrixView A() { return MatrixView::Whole(a.data(), outputs, depth); }
  MatrixView B() { return MatrixView::Whole(b.data(), depth, cols); }
  MatrixView C() { return MatrixView::Whole(c.data(), outputs, cols); }
};

// seconds: the timed loop's CPU time (bench::LoopTime), for the fraction.
void Report(benchmark::State& state, const FloatCase& f, double seconds) {
  // One multiply-add per weight and column: 1024 outputs, depth 256 and 4 columns give 1,048,576.
  // The rate below counts each as two operations, a multiply and an add.
  const double macs = double(f.outputs) * f.depth * f.cols;
  state.counters["GFLOP/s"] =
      benchmark::Counter(2 * macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // The fraction leaves out the factor 2, so the peak is taken in multiply-adds per second as
  // well. It is reported as 0 when the peak or the time is not positive, which avoids a division
  // by zero.
  const double peak = bench::FmaPeak();
  state.counters["fma_peak_frac"] =
      peak > 0 && seconds > 0 ? macs * static_cast<double>(state.iterations()) / seconds / peak
                              : 0;
}

template <bool kRowPerOutput, bool kWithRange>
void BM_View(benchmark::State& state) {
  FloatCase f(state);
  MatrixView a = f.A(), b = f.B(), c = f.C();
  float range[2];
  // Started after the case is built, so that filling the vectors does not count as loop time.
  const bench::LoopTime loop;
  for (auto _ : state) {
    if (kWithRange) {
      MatrixView::AddProductWithRange(a, kRowPerOutput, b, &c, range);
    } else {
      MatrixView::Product(a, kRowPerOutput, b, false, &c);
    }
    // Makes the result count as used and memory as read, so the compiler cannot drop the product
    // or move its stores out of the loop.
    benchmark::DoNotOptimize(f.c.data());
    benchmark::ClobberMemory();
  }
  Report(state, f, loop.Seconds());
}

template <bool kRowPerOutput>
void BM_Eigen(benchmark::State& state) {
  FloatCase f(state);
  using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const ColMajor> b(f.b.data(), f.depth, f.cols);
  Eigen::Map<ColMajor> c(f.c.data(), f.outputs, f.cols);
  const bench::LoopTime loop;
  for (auto _ : state) {
    // Only the map over the weights changes with the layout; b and c stay column-major. noalias
    // lets Eigen write straight into c without a temporary, which is valid because c overlaps
    // neither factor.
    if (kRowPerOutput) {
      c.noalias() = Eigen::Map<const RowMajor>(f.a.data(), f.outputs, f.depth) * b;
    } else {
      c.noalias() = Eigen::Map<const ColMajor>(f.a.data(), f.outputs, f.depth) * b;
    }
    benchmark::DoNotOptimize(f.c.data());
    benchmark::ClobberMemory();
  }
  Report(state, f, loop.Seconds());
}

template <bool kRowPerOutput>
void BM_OpenBlas(benchmark::State& state) {
  // Keeps the comparison to one core, which is also what the peak in Report stands for.
  openblas_set_num_threads(1);
  FloatCase f(state);
  const bench::LoopTime loop;
  for (auto _ : state) {
    // A single column goes to the matrix-vector routine, more columns to the matrix-matrix one. In
    // both, the leading dimension of the weights is the length of a contiguous run: depth for one
    // row per output, outputs for column-major.
    if (f.cols == 1) {
      if (kRowPerOutput) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, f.outputs, f.depth, 1, f.a.data(), f.depth,
                    f.b.data(), 1, 0, f.c.data(), 1);
      } else {
        cblas_sgemv(CblasColMajor, CblasNoTrans, f.outputs, f.depth, 1, f.a.data(), f.outputs,
                    f.b.data(), 1, 0, f.c.data(), 1);
      }
    } else if (kRowPerOutput) {
      // Weights with one row per output are passed as the transpose of a column-major depth by
      // outputs matrix, so b and c can stay column-major. With depth 256, the weight of output i
      // and input k is at i * 256 + k in either reading.
      cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, f.outputs, f.cols, f.depth, 1,
                  f.a.data(), f.depth, f.b.data(), f.depth, 0, f.c.data(), f.outputs);
    } else {
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, f.outputs, f.cols, f.depth, 1,
                  f.a.data(), f.outputs, f.b.data(), f.depth, 0, f.c.data(), f.outputs);
    }
    benchmark::DoNotOptimize(f.c.data());
    benchmark::ClobberMemory();
  }
  Report(state, f, loop.Seconds());
}

// Nine shapes for each benchmark. The order of the values in Args must match the range indices
// that FloatCase reads.
void FloatShapes(benchmark::internal::Benchmark* b) {
  for (int cols : {1, 4, 16}) {
    for (int outputs : {1024, 3072, 8000}) b->Args({outputs, 256, cols});
  }
  b->ArgNames({"out", "depth", "cols"});
}

BENCHMARK_TEMPLATE(BM_View, false, false)->Name("View/Product/col_major")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_View, true, false)->Name("View/Product/row_per_output")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_View, false, true)->Name("View/AddProductWithRange/col_major")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_View, true, true)->Name("View/AddProductWithRange/row_per_output")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_Eigen, false)->Name("Eigen/col_major")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_Eigen, true)->Name("Eigen/row_per_output")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_OpenBlas, false)->Name("OpenBLAS/col_major")->Apply(FloatShapes);
BENCHMARK_TEMPLATE(BM_OpenBlas, true)->Name("OpenBLAS/row_per_output")->Apply(FloatShapes);

// 8-bit: weights one row per output, quantized once; each iteration
// quantizes the float input and multiplies, as a layer step does.
struct QuantCase {
  // rows is the number of input vectors in the batch, the counterpart of cols in FloatCase. As
  // there, the sizes must be declared before the vectors.
  int outputs, depth, rows;
  std::vector<uint8_t> w, xq;
  std::vector<float> x, out;
  std::vector<int> in_use;
  // The range that the weight bytes stand for. It is fixed, because the bytes are drawn directly
  // and not computed from float weights.
  float wmin = -1, wmax = 1;
  QuantCase(int outputs_, int depth_, int rows_, uint32_t seed)
      : outputs(outputs_), depth(depth_), rows(rows_), w(int64_t{outputs_} * depth_),
        xq(int64_t{rows_} * depth_), x(Random(int64_t{rows_} * depth_, seed)),
        out(int64_t{outputs_} * rows_), in_use(rows_, 1) {
    std::mt19937 rng(seed + 1);
    // The cast keeps the low 8 bits of each draw, so bytes cover 0 to 255.
    for (uint8_t& b : w) b = static_cast<uint8_t>(rng());
  }
  // QuantizeBatch must come first: it fills xq and yields the input range that the product needs
  // to scale its result. Both calls write to this object's buffers, so threads must not share a
  // case.
  void Step() {
    float xmin, xmax;
    kefo::QuantizeBatch(x.data(), rows * depth, rows, in_use.data(), xq.data(), &xmin, &xmax, 1,
                        100);
    kefo::QuantizedMatrixProduct(true, false, false, outputs, rows, depth, w.data(), xq.data(),
                                 wmin, wmax, xmin, xmax, out.data(), 1);
  }
};

void Outputs(benchmark::State& state, int64_t outputs_per_iteration) {
  state.counters["outputs/s"] = benchmark::Counter(
      double(outputs_per_iteration), benchmark::Counter::kIsIterationInvariantRate);
}

template <bool kForceOwn>
void BM_Quantized(benchmark::State& state) {
  QuantCase q(state.range(0), state.range(1), state.range(2), 3);
  // The switch belongs to no object and so outlasts this function. It is set back to false after
  // the loop, or the benchmarks that run next would inherit it.
  kefo::ForceOwnQuantizedKernelsForTesting(kForceOwn);
  for (auto _ : state) {
    q.Step();
    benchmark::DoNotOptimize(q.out.data());
  }
  kefo::ForceOwnQuantizedKernelsForTesting(false);
  Outputs(state, int64_t{q.outputs} * q.rows);
}

// The same step on the weights prepared once (kefo::QuantizedWeights, as
// the layers hold them): gemmlowp packs only the input.
void BM_QuantizedPrepared(benchmark::State& state) {
  QuantCase q(state.range(0), state.range(1), state.range(2), 3);
  // Built before the loop, so preparing the weights is not timed. It is declared after q and
  // therefore destroyed before the buffers it was given.
  const kefo::QuantizedWeights prepared(true, q.outputs, q.depth, q.w.data(), q.wmin, q.wmax, 1);
  for (auto _ : state) {
    float xmin, xmax;
    kefo::QuantizeBatch(q.x.data(), q.rows * q.depth, q.rows, q.in_use.data(), q.xq.data(),
                        &xmin, &xmax, 1, 100);
    prepared.Product(q.rows, q.xq.data(), xmin, xmax, q.out.data());
    benchmark::DoNotOptimize(q.out.data());
  }
  Outputs(state, int64_t{q.outputs} * q.rows);
}

void BM_EightBitIntGemm(benchmark::State& state) {
  QuantCase q(state.range(0), state.range(1), state.range(2), 3);
  for (auto _ : state) {
    // Times the product alone, on the input bytes as the constructor left them, with no
    // QuantizeBatch. The input is the left factor and the weights the right one. The offsets are
    // added to the bytes, so -128 moves weights from 0..255 to -128..127, and 1e-4f scales the
    // integer sums to float. With the result transposed and a stride of outputs, each input's
    // outputs lie together.
    gemmlowp::eight_bit_int_gemm::EightBitIntGemm(
        true, false, true, q.rows, q.outputs, q.depth, q.xq.data(), -7, q.depth, q.w.data(),
        -128, q.depth, q.out.data(), 1e-4f, q.outputs,
        gemmlowp::eight_bit_int_gemm::BitDepthSetting::A8B8);
    benchmark::DoNotOptimize(q.out.data());
  }
  Outputs(state, int64_t{q.outputs} * q.rows);
}

// The float product of the same shape: 1024 outputs one row per output.
void BM_FloatSameShape(benchmark::State& state) {
  const int outputs = state.range(0), depth = state.range(1), rows = state.range(2);
  std::vector<float> a = Random(int64_t{outputs} * depth, 1), b = Random(int64_t{depth} * rows, 2);
  std::vector<float> c(int64_t{outputs} * rows);
  MatrixView va = MatrixView::Whole(a.data(), outputs, depth);
  MatrixView vb = MatrixView::Whole(b.data(), depth, rows);
  MatrixView vc = MatrixView::Whole(c.data(), outputs, rows);
  for (auto _ : state) {
    MatrixView::Product(va, true, vb, false, &vc);
    benchmark::DoNotOptimize(c.data());
  }
  // Reported as outputs per second, not GFLOP/s, to be comparable with the 8-bit cases.
  Outputs(state, int64_t{outputs} * rows);
}

void QuantShapes(benchmark::internal::Benchmark* b) {
  for (int rows : {1, 4}) {
    // The neighbouring depths 7 and 8, and 2048 and 2049, show whether the cost jumps between
    // them.
    for (int depth : {7, 8, 256, 2048, 2049}) b->Args({1024, depth, rows});
  }
  b->ArgNames({"out", "depth", "rows"});
}

BENCHMARK_TEMPLATE(BM_Quantized, false)->Name("Quantized/routed")->Apply(QuantShapes);
BENCHMARK_TEMPLATE(BM_Quantized, true)->Name("Quantized/own_kernels")->Apply(QuantShapes);
BENCHMARK(BM_QuantizedPrepared)->Name("Quantized/routed_prepared")->Apply(QuantShapes);
BENCHMARK(BM_EightBitIntGemm)->Name("gemmlowp/EightBitIntGemm")->Apply(QuantShapes);
BENCHMARK(BM_FloatSameShape)->Name("Float/row_per_output")->Apply(QuantShapes);

// Several threads each running the gemmlowp route on data of their own,
// started and joined per iteration: the aggregate rate over the wall time
// shows whether the callers serialise (as on EightBitIntGemm's global lock)
// or run in parallel.
void BM_GemmlowpThreads(benchmark::State& state) {
  const int n_threads = state.range(0);
  constexpr int kCalls = 50;
  std::vector<std::unique_ptr<QuantCase>> cases;
  // Each thread gets a case with its own buffers, since Step overwrites them.
  for (int t = 0; t < n_threads; ++t) cases.emplace_back(new QuantCase(1024, 256, 1, 10 + t));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; ++t) {
      // t is captured by value because the loop goes on changing it; cases can be captured by
      // reference because the threads are joined before it goes away.
      threads.emplace_back([&cases, t] {
        for (int c = 0; c < kCalls; ++c) cases[t]->Step();
      });
    }
    // Needed before the vector is destroyed: destroying a thread that is still joinable ends the
    // program.
    for (std::thread& t : threads) t.join();
  }
  // Four threads make 4 * 50 * 1024 = 204,800 outputs per iteration.
  state.counters["aggregate_outputs/s"] = benchmark::Counter(
      double(n_threads) * kCalls * 1024, benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time is needed for the rate: the main thread mostly waits in join, so its CPU time would be
// far too small and the rate far too high.
BENCHMARK(BM_GemmlowpThreads)->Name("Quantized/routed/threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->ArgName("threads")->UseRealTime();

}  // namespace
