// GMM scoring throughput at D = 39 on a synthetic model of 2000 states of 16
// components, scoring batches of 7 frames state by state (ScoreFrames), for
// the float and integer MAX scorers and a straightforward scalar loop over
// the same float tables.
//
// Counters: gauss_per_s (Gaussians per second on one core); fma_pipe_frac
// (each element's multiply and fused multiply-add against the core's peak of
// 8-lane FMAs, measured here by a register-only loop); elem_fma_frac (one
// FMA per element against the same peak; the subtract, multiply and FMA per
// element cap it near one half).
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/testing/loaded_model.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesko {
namespace {

constexpr int kDim = 39;
constexpr int kStates = 2000;
constexpr int kComponents = 16;
constexpr int kBatch = 7;

// Peak 8-lane FMA lane-operations per second of one core: twelve independent
// accumulators kept in registers.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) double MeasurePeak() {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
  const __m256 m = _mm256_set1_ps(0.999f);
  const __m256 c = _mm256_set1_ps(0.001f);
  constexpr int64_t kIterations = 100000000;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t it = 0; it < kIterations; ++it) {
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
    asm volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]), "+x"(a[3]),
                 "+x"(a[4]), "+x"(a[5]), "+x"(a[6]), "+x"(a[7]), "+x"(a[8]),
                 "+x"(a[9]), "+x"(a[10]), "+x"(a[11]));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  float sink = 0;
  for (int i = 0; i < 12; ++i) sink += _mm256_cvtss_f32(a[i]);
  benchmark::DoNotOptimize(sink);
  return kIterations * 12.0 * 8.0 / seconds;
}
#else
double MeasurePeak() { return 0.0; }
#endif

double Peak() {
  static const double peak = MeasurePeak();
  return peak;
}

struct Fixture {
  Fixture() {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> byte(-60, 60);
    std::vector<std::vector<testing::FloatComponent>> states(kStates);
    std::vector<std::vector<testing::IntegerComponent>> int_states(kStates);
    for (int s = 0; s < kStates; ++s) {
      for (int c = 0; c < kComponents; ++c) {
        testing::FloatComponent f{normal(random), normal(random), {}, {}};
        testing::IntegerComponent i{byte(random), 1000 + byte(random), {}, {}};
        for (int d = 0; d < kDim; ++d) {
          f.means.push_back(normal(random));
          f.precisions.push_back(std::abs(normal(random)) + 0.1f);
          i.means.push_back(static_cast<int8_t>(byte(random)));
          i.precisions.push_back(static_cast<uint16_t>(100 + byte(random)));
        }
        states[s].push_back(f);
        int_states[s].push_back(i);
      }
    }
    float_model = std::make_unique<testing::LoadedModel<MMapAcousticModel<float>>>(
        testing::FloatModelContainer(testing::FloatTable(kDim, states)).Serialize());
    integer_model = std::make_unique<testing::LoadedModel<IntegerAcousticModel>>(
        testing::QuantizedModelContainer(
            testing::IntegerTable(kDim, int_states),
            testing::UniformQuantization(kDim, 8, -10),
            testing::IdentityLintrans(kDim))
            .Serialize());
    std::vector<std::vector<std::vector<float>>> frames;
    for (int t = 0; t < kBatch; ++t) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(random) * 20.0f;
      frames.push_back({v});
    }
    source = std::make_unique<testing::VectorFrameSource>(frames);
  }

  std::unique_ptr<testing::LoadedModel<MMapAcousticModel<float>>> float_model;
  std::unique_ptr<testing::LoadedModel<IntegerAcousticModel>> integer_model;
  std::unique_ptr<testing::VectorFrameSource> source;
};

Fixture& Shared() {
  static Fixture* const fixture = new Fixture;
  return *fixture;
}

void SetCounters(benchmark::State& state) {
  const double gaussians =
      static_cast<double>(state.iterations()) * kStates * kComponents * kBatch;
  state.counters["gauss_per_s"] =
      benchmark::Counter(gaussians, benchmark::Counter::kIsRate);
  const double peak = Peak();
  if (peak > 0) {
    state.counters["fma_pipe_frac"] = benchmark::Counter(
        gaussians * kDim * 2 / peak, benchmark::Counter::kIsRate);
    state.counters["elem_fma_frac"] = benchmark::Counter(
        gaussians * kDim / peak, benchmark::Counter::kIsRate);
  }
}

void BM_FloatMax(benchmark::State& state) {
  Fixture& f = Shared();
  Peak();
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      f.float_model->model->GetScorer()->Clone());
  scorer->SetFeatureSource(f.source.get());
  std::vector<float> values(kBatch);
  for (auto _ : state) {
    for (int s = 0; s < kStates; ++s) {
      scorer->ScoreFrames(s, 0, kBatch, nullptr, 16, values.data());
      benchmark::DoNotOptimize(values.data());
    }
  }
  SetCounters(state);
}
BENCHMARK(BM_FloatMax);

void BM_IntegerMax(benchmark::State& state) {
  Fixture& f = Shared();
  Peak();
  std::unique_ptr<speech::AcousticScorerInterface<float, int>> scorer(
      f.integer_model->model->GetScorer()->Clone());
  scorer->SetFeatureSource(f.source.get());
  std::vector<int> values(kBatch);
  for (auto _ : state) {
    for (int s = 0; s < kStates; ++s) {
      scorer->ScoreFrames(s, 0, kBatch, nullptr, 16, values.data());
      benchmark::DoNotOptimize(values.data());
    }
  }
  SetCounters(state);
}
BENCHMARK(BM_IntegerMax);

// The same tables scored by a plain loop: per state, frame and component,
// sum prec * (x - mean)^2 element by element.
void BM_ScalarLoop(benchmark::State& state) {
  Fixture& f = Shared();
  Peak();
  const FloatGaussModel& table = f.float_model->model->gauss_model();
  std::vector<const float*> frames(kBatch);
  for (int t = 0; t < kBatch; ++t) {
    f.source->GetFrameWithRegressionClass(t, 0, &frames[t]);
  }
  std::vector<float> values(kBatch);
  for (auto _ : state) {
    for (int s = 0; s < kStates; ++s) {
      for (int t = 0; t < kBatch; ++t) {
        float best = 1e20f;
        for (int c = 0; c < table.mixsize(s); ++c) {
          const float* mean = table.Means(s, c);
          const float* prec = table.Precisions(s, c);
          float dist = 0.0f;
          for (int d = 0; d < kDim; ++d) {
            const float diff = frames[t][d] - mean[d];
            dist += prec[d] * diff * diff;
          }
          const float cost = 0.5f * dist - table.Weight(s, c) + table.Const(s, c);
          if (cost < best) best = cost;
        }
        values[t] = best;
      }
      benchmark::DoNotOptimize(values.data());
    }
  }
  SetCounters(state);
}
BENCHMARK(BM_ScalarLoop);

}  // namespace
}  // namespace vesko
