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
#include "benchmark/benchmark.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/inference_engine.h"

namespace {

using kefo::testing::FillMatrix;
using kefo::testing::RandomFloats;

constexpr int kLayers = 5, kCells = 768, kProjection = 256, kInputs = 40, kOutputs = 8000;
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

void Drop(kefo::KefoMatrix** m) {
  delete *m;
  *m = nullptr;
}

std::unique_ptr<kefo::LayerConfig> Lstm(int n_inputs, int weight_type, int id) {
  auto* c = new kefo::LstmLayerConfig();
  c->n_inputs = n_inputs;
  c->n_cells = kCells;
  c->n_outputs = kProjection;
  c->has_projection_matrix = true;
  c->use_peephole_connections = false;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  kefo::testing::Populate(*kefo::LstmLayerConfig::Layout(), c, id);
  c->version = 2;
  c->cell_limit = 0;
  c->input_connection_ids[0] = 0;
  uint32_t seed = 10 * id;
  const float in_scale = 1.0f / std::sqrt(float(n_inputs));
  const float rec_scale = 1.0f / std::sqrt(float(kProjection));
  for (kefo::KefoMatrix* m : {c->input_to_input_weight_matrices, c->input_to_forget_weight_matrices,
                              c->input_to_cell_weight_matrices,
                              c->input_to_output_weight_matrices}) {
    FillMatrix(m, weight_type, RandomFloats(kCells * n_inputs, seed++, in_scale), 1);
  }
  for (kefo::KefoMatrix* m :
       {c->recurrent_to_input_weights_matrix, c->recurrent_to_forget_weights_matrix,
        c->recurrent_to_cell_weights_matrix, c->recurrent_to_output_weights_matrix}) {
    FillMatrix(m, weight_type, RandomFloats(kCells * kProjection, seed++, rec_scale), 1);
  }
  FillMatrix(c->output_weights_matrix, weight_type,
             RandomFloats(kProjection * kCells, seed++, 1.0f / std::sqrt(float(kCells))), 1);
  for (kefo::KefoMatrix** m :
       {&c->input_gate_weights_matrix, &c->forget_gate_weights_matrix,
        &c->output_gate_weights_matrix, &c->input_gate_ln_scale_weights_matrix,
        &c->forget_gate_ln_scale_weights_matrix, &c->cell_ln_scale_weights_matrix,
        &c->output_gate_ln_scale_weights_matrix}) {
    Drop(m);
  }
  const std::vector<float> b = RandomFloats(4 * kCells, seed, 0.1f);
  std::copy(b.begin(), b.end(), c->input_biases);
  auto layer = std::make_unique<kefo::LayerConfig>();
  delete layer->config;
  layer->config = c;
  layer->config_type = kefo::kLstm;
  layer->id = static_cast<int16_t>(id);
  layer->layer_mode = id == 0 ? kefo::kInputLayer : 0;
  layer->n_connections = 1;
  layer->connections = new kefo::Connection[1];
  layer->connections[0].id = 0;
  layer->connections[0].to = static_cast<int16_t>(id + 1);
  return layer;
}

// The network, built once per weight type and kept for the process.
const kefo::NeuralNetworkConfig& Network(int weight_type) {
  static std::unique_ptr<kefo::NeuralNetworkConfig> nets[2];
  auto& net = nets[weight_type];
  if (net == nullptr) {
    std::unique_ptr<kefo::LayerConfig> layers[kLayers + 1];
    for (int i = 0; i < kLayers; ++i) layers[i] = Lstm(i == 0 ? kInputs : kProjection, weight_type, i);
    auto dnn = std::make_unique<kefo::LayerConfig>();
    delete dnn->config;
    auto* d = kefo::testing::MakeDnn(kProjection, kOutputs, kefo::LINEAR, weight_type, {0}, 99)
                  .release();
    // One row per output, the layout the 8-bit GEMM takes.
    FillMatrix(&d->weight_matrices[0], weight_type,
               RandomFloats(kProjection * kOutputs, 98, 1.0f / 16), 1);
    dnn->config = d;
    dnn->config_type = kefo::kDnn;
    dnn->id = kLayers;
    dnn->layer_mode = kefo::kOutputLayer;
    layers[kLayers] = std::move(dnn);
    net = kefo::testing::MakeNetwork(layers, kLayers + 1);
    net->n_inputs = kInputs;
    net->n_outputs = kOutputs;
  }
  return *net;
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
