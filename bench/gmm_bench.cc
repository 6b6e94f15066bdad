// GMM scoring throughput at D = 39 on a synthetic model of 2000 states of 16
// components, scoring batches of 7 frames state by state (ScoreFrames), for
// the float and integer MAX scorers and a straightforward scalar loop over
// the same float tables.
//
// Counters: gauss_per_s (Gaussians per second on one core); fma_pipe_frac
// (each element's multiply and fused multiply-add against the core's peak of
// 8-lane FMAs, measured by the register-only loop of fma_peak.h, printed as
// peak_G_lane_fma_per_s); elem_fma_frac (one FMA per element against the
// same peak). Every element takes a subtract, a multiply and an FMA: where
// the subtract shares the FMA pipes fma_pipe_frac cannot pass 2/3, where it
// has pipes of its own (as on recent AMD cores) it can approach 1.
//
// On-demand cache: BM_OndemandCache reads 20 % of the states every frame
// through the cache, with and without Gaussian selection (256 centroids,
// the best 32 kept), and BM_DirectScoreFrames makes the same scorer calls
// directly; real_size 1 is a model of 5,000 states of 32 components. Its
// selection map deals the Gaussians out to the centroids in turn and its
// frames are independent, so consecutive frames select unrelated Gaussians
// and a batch of 7 frames needs about 60 % of each state's components.
// real_size 2 is the same model with a map from each Gaussian to its
// nearest centroid and frames that drift (each 0.95 of the one before plus
// noise), as a clustering of a model's Gaussians and speech frames are;
// each row prints the share of the read states' components the selection
// activates per frame (active_frac) and per batch (batch_frac).
//
// After the runs a summary prints the float kernel's share of the peak, its
// speed against the scalar loop and the integer kernel's against it, and
// the cache with selection against direct scoring without it, each beside
// its target.
//
// Scorer stream: BM_ScorerStream reads kCacheFrames frames through a
// FloatScorerStream (every state, batches of 1, 7 and 16) and
// BM_AllStatesScoreFrames makes the same ScoreFrames calls directly; the
// ratio of their frames_per_s is the stream's overhead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/fma_peak.h"
#include "bench/output.h"
#include "speech/decoder/score_cache/ondemand_score_cache.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/scorer_stream.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/testing/loaded_model.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"

namespace vesko {
namespace {

constexpr int kDim = 39;
constexpr int kStates = 2000;
constexpr int kComponents = 16;
constexpr int kBatch = 7;

double Peak() { return bench::FmaPeak(); }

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

// seconds: the timed loop's CPU time (bench::LoopTime), for the fractions.
void SetCounters(benchmark::State& state, double seconds) {
  const double gaussians =
      static_cast<double>(state.iterations()) * kStates * kComponents * kBatch;
  state.counters["gauss_per_s"] =
      benchmark::Counter(gaussians, benchmark::Counter::kIsRate);
  const double peak = Peak();
  state.counters["peak_G_lane_fma_per_s"] = peak * 1e-9;
  if (peak > 0 && seconds > 0) {
    state.counters["fma_pipe_frac"] = gaussians * kDim * 2 / seconds / peak;
    state.counters["elem_fma_frac"] = gaussians * kDim / seconds / peak;
  }
}

void BM_FloatMax(benchmark::State& state) {
  Fixture& f = Shared();
  Peak();
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      f.float_model->model->GetScorer()->Clone());
  scorer->SetFeatureSource(f.source.get());
  std::vector<float> values(kBatch);
  const bench::LoopTime loop;
  for (auto _ : state) {
    for (int s = 0; s < kStates; ++s) {
      scorer->ScoreFrames(s, 0, kBatch, nullptr, 16, values.data());
      benchmark::DoNotOptimize(values.data());
    }
  }
  SetCounters(state, loop.Seconds());
}
BENCHMARK(BM_FloatMax);

void BM_IntegerMax(benchmark::State& state) {
  Fixture& f = Shared();
  Peak();
  std::unique_ptr<speech::AcousticScorerInterface<float, int>> scorer(
      f.integer_model->model->GetScorer()->Clone());
  scorer->SetFeatureSource(f.source.get());
  std::vector<int> values(kBatch);
  const bench::LoopTime loop;
  for (auto _ : state) {
    for (int s = 0; s < kStates; ++s) {
      scorer->ScoreFrames(s, 0, kBatch, nullptr, 16, values.data());
      benchmark::DoNotOptimize(values.data());
    }
  }
  SetCounters(state, loop.Seconds());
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
  const bench::LoopTime loop;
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
  SetCounters(state, loop.Seconds());
}
BENCHMARK(BM_ScalarLoop);

// --- On-demand score cache ---------------------------------------------

constexpr int kCacheFrames = 112;
constexpr int kCentroids = 256;
constexpr int kCutoff = 32;
constexpr int kReadEvery = 5;  // 20 % of the states

// The model sizes of the cache rows: the small one of the other rows, and
// one of a real model's size.
struct ModelSize {
  int states;
  int components;
  bool clustered;
};
constexpr ModelSize kSizes[] = {
    {kStates, kComponents, false}, {5000, 32, false}, {5000, 32, true}};

// One model with a Gaussian selection of kCentroids centroids; the plain
// rows use the same tables without the selection.
struct CacheFixture {
  explicit CacheFixture(ModelSize size) : states(size.states) {
    std::mt19937 random(13);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<testing::FloatComponent>> table_states(states);
    for (int s = 0; s < states; ++s) {
      for (int c = 0; c < size.components; ++c) {
        testing::FloatComponent f{normal(random), normal(random), {}, {}};
        for (int d = 0; d < kDim; ++d) {
          f.means.push_back(normal(random));
          f.precisions.push_back(std::abs(normal(random)) + 0.1f);
        }
        table_states[s].push_back(f);
      }
    }
    std::vector<std::vector<testing::FloatComponent>> centroids(kCentroids);
    for (auto& centroid : centroids) {
      testing::FloatComponent f{0.0f, 0.0f, {}, {}};
      for (int d = 0; d < kDim; ++d) {
        f.means.push_back(normal(random));
        f.precisions.push_back(1.0f);
      }
      centroid.push_back(f);
    }
    // Every Gaussian belongs to one centroid: in turn, or the nearest.
    std::vector<std::vector<int32_t>> map(kCentroids);
    for (int s = 0; s < states; ++s) {
      for (int c = 0; c < size.components; ++c) {
        int k = (s * size.components + c) % kCentroids;
        if (size.clustered) {
          float best = 1e30f;
          for (int j = 0; j < kCentroids; ++j) {
            float d = 0;
            for (int i = 0; i < kDim; ++i) {
              const float e = table_states[s][c].means[i] - centroids[j][0].means[i];
              d += e * e;
            }
            if (d < best) best = d, k = j;
          }
        }
        map[k].push_back(s);
        map[k].push_back(c);
      }
    }
    selected = std::make_unique<testing::LoadedModel<MMapAcousticModel<float>>>(
        testing::FloatModelContainer(testing::FloatTable(kDim, table_states),
                                     testing::FloatTable(kDim, centroids), map)
            .Serialize());
    std::vector<std::vector<std::vector<float>>> frames;
    std::vector<float> drift(kDim);
    for (float& x : drift) x = normal(random);
    for (int t = 0; t < kCacheFrames; ++t) {
      std::vector<float> v(kDim);
      for (int i = 0; i < kDim; ++i) {
        if (size.clustered) {
          drift[i] = 0.95f * drift[i] + 0.31f * normal(random);
          v[i] = drift[i] * 1.5f;
        } else {
          v[i] = normal(random) * 1.5f;
        }
      }
      frames.push_back({v});
    }
    source = std::make_unique<testing::VectorFrameSource>(frames);
    for (int s = 0; s < states; s += kReadEvery) read_states.push_back(s);
    components = size.components;
  }

  const MMapAcousticModel<float>& Model(bool) const { return *selected->model; }

  int states;
  int components = 0;
  std::unique_ptr<testing::LoadedModel<MMapAcousticModel<float>>> selected;
  std::unique_ptr<testing::VectorFrameSource> source;
  std::vector<int> read_states;
};

CacheFixture& SharedCache(int size = 0) {
  static CacheFixture* fixtures[3] = {nullptr, nullptr, nullptr};
  if (fixtures[size] == nullptr) fixtures[size] = new CacheFixture(kSizes[size]);
  return *fixtures[size];
}

std::unique_ptr<speech::GaussSelectionInterface<float>> SelectionOf(
    const MMapAcousticModel<float>& model, bool selection) {
  if (!selection) return nullptr;
  std::unique_ptr<speech::GaussSelectionInterface<float>> clone(
      model.GetGaussSelection()->Clone());
  clone->SetCentroidCutoff(kCutoff);
  return clone;
}

void BM_OndemandCache(benchmark::State& state) {
  CacheFixture& f = SharedCache(static_cast<int>(state.range(2)));
  const int batch = static_cast<int>(state.range(0));
  const bool selection = state.range(1) != 0;
  const MMapAcousticModel<float>& model = f.Model(selection);
  speech::OndemandScoreCache cache(
      nullptr, model.GetScorer()->Clone(), SelectionOf(model, selection).release(),
      batch, /*look_ahead=*/0, /*owns_components=*/true, 0.1f);
  float sink = 0;
  for (auto _ : state) {
    cache.SetFeatureSource(f.source.get());
    cache.Reset();
    const int ready = cache.NumFramesReady(true, kCacheFrames);
    for (int t = 0; t < ready; ++t) {
      cache.SetCurrentFrame(t);
      for (int s : f.read_states) sink += cache.GetScore(t, s);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCacheFrames,
      benchmark::Counter::kIsRate);
}

void BM_DirectScoreFrames(benchmark::State& state) {
  CacheFixture& f = SharedCache(static_cast<int>(state.range(2)));
  const int batch = static_cast<int>(state.range(0));
  const bool selection = state.range(1) != 0;
  const MMapAcousticModel<float>& model = f.Model(selection);
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      model.GetScorer()->Clone());
  std::unique_ptr<speech::GaussSelectionInterface<float>> selector =
      SelectionOf(model, selection);
  std::vector<float> values(batch);
  float sink = 0;
  int64_t active = 0;
  int64_t batch_active = 0;
  for (auto _ : state) {
    scorer->SetFeatureSource(f.source.get());
    if (selector != nullptr) selector->SetFeatureSource(f.source.get());
    for (int t = 0; t < kCacheFrames; t += batch) {
      const int end = std::min(t + batch, kCacheFrames);
      if (selector != nullptr) selector->ComputeActivations(t, end, kCacheFrames);
      for (int s : f.read_states) {
        scorer->ScoreFrames(s, t, end,
                            selector != nullptr ? selector->GetActivations(s) : nullptr,
                            selector != nullptr ? selector->GetActivationsModulus() : 0,
                            values.data());
        for (int i = 0; i < end - t; ++i) sink += values[i] * 0.1f;
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  if (selector != nullptr) {
    // Untimed: the read states' active components per frame, and in the
    // union over each batch.
    for (int t = 0; t < kCacheFrames; t += batch) {
      const int end = std::min(t + batch, kCacheFrames);
      selector->ComputeActivations(t, end, kCacheFrames);
      const int words = (f.components + 15) / 16;
      const int modulus = selector->GetActivationsModulus();
      for (int s : f.read_states) {
        const uint16_t* rows = selector->GetActivations(s);
        for (int w = 0; w < words; ++w) {
          uint32_t any = 0;
          for (int i = t; i < end; ++i) {
            const uint16_t bits = rows[(i % modulus) * words + w];
            active += __builtin_popcount(bits);
            any |= bits;
          }
          batch_active += __builtin_popcount(any) * (end - t);
        }
      }
    }
    const double pairs = static_cast<double>(kCacheFrames) * f.read_states.size() * f.components;
    state.counters["active_frac"] = active / pairs;
    state.counters["batch_frac"] = batch_active / pairs;
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCacheFrames,
      benchmark::Counter::kIsRate);
}

void CacheArgs(benchmark::internal::Benchmark* b) {
  for (int size : {0, 1, 2}) {
    for (int selection : {0, 1}) {
      for (int batch : {1, 7, 16}) b->Args({batch, selection, size});
    }
  }
  b->ArgNames({"batch", "selection", "real_size"});
}
BENCHMARK(BM_OndemandCache)->Apply(CacheArgs);
BENCHMARK(BM_DirectScoreFrames)->Apply(CacheArgs);

// --- Scorer stream ------------------------------------------------------

// Hands out the frames of a fixed list in a loop, then the end of stream.
class LoopStream : public InputStream {
 public:
  explicit LoopStream(std::vector<ObjectPtr> frames) : frames_(std::move(frames)) {}
  Res Read(ObjectPtr* out) override {
    if (remaining_ == 0) return Res(END_OF_STREAM);
    --remaining_;
    *out = frames_[next_];
    next_ = (next_ + 1) % frames_.size();
    return Res();
  }
  void Rewind(int64_t reads) { remaining_ = reads; }

 private:
  std::vector<ObjectPtr> frames_;
  size_t next_ = 0;
  int64_t remaining_ = 0;
};

// Every state of the model scored over kCacheFrames frames, in batches.
// The stream, against the same ScoreFrames calls made directly.
void BM_ScorerStream(benchmark::State& state) {
  CacheFixture& f = SharedCache();
  const int batch = static_cast<int>(state.range(0));
  std::vector<ObjectPtr> frames;
  for (int t = 0; t < kCacheFrames; ++t) {
    auto frame = std::make_shared<TaggedObject<Frame>>("");
    frame->index = t;
    f.source->GetFrame(t, &frame->channels[0]);
    frames.push_back(frame);
  }
  auto input = std::make_shared<LoopStream>(frames);
  FloatScorerStream stream;
  ScorerParams params;
  params.set_num_batch_frames(batch);
  if (!stream.InitScorers(f.Model(false), params).ok()) {
    state.SkipWithError("InitScorers failed");
    return;
  }
  stream.Connect(input);
  float sink = 0;
  for (auto _ : state) {
    input->Rewind(kCacheFrames);
    ObjectPtr out;
    while (stream.Read(&out).ok()) {
      sink += static_cast<const Frame&>(*out).channels[0][0];
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCacheFrames,
      benchmark::Counter::kIsRate);
}

void BM_AllStatesScoreFrames(benchmark::State& state) {
  CacheFixture& f = SharedCache();
  const int batch = static_cast<int>(state.range(0));
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      f.Model(false).GetScorer()->Clone());
  std::vector<float> values(batch);
  float sink = 0;
  for (auto _ : state) {
    scorer->SetFeatureSource(f.source.get());
    for (int t = 0; t < kCacheFrames; t += batch) {
      const int end = std::min(t + batch, kCacheFrames);
      for (int s = 0; s < kStates; ++s) {
        scorer->ScoreFrames(s, t, end, nullptr, 0, values.data());
      }
      sink += values[0];
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCacheFrames,
      benchmark::Counter::kIsRate);
}

void StreamArgs(benchmark::internal::Benchmark* b) {
  for (int batch : {1, 7, 16}) b->Arg(batch);
  b->ArgName("batch");
}
BENCHMARK(BM_ScorerStream)->Apply(StreamArgs);
BENCHMARK(BM_AllStatesScoreFrames)->Apply(StreamArgs);

// Keeps every run's counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const auto& [name, counter] : run.counters) {
        counters[run.benchmark_name() + ":" + name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& key) const {
    auto it = counters.find(key);
    return it == counters.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> counters;
};

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) {
  vesko::SummaryReporter reporter(bench::ConsoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSummary (peak %.1f G lane-FMAs/s per CPU second)\n",
              bench::FmaPeak() * 1e-9);
  const double fl = reporter.Get("BM_FloatMax:gauss_per_s");
  const double in = reporter.Get("BM_IntegerMax:gauss_per_s");
  const double sc = reporter.Get("BM_ScalarLoop:gauss_per_s");
  if (fl > 0) {
    std::printf("float kernel: fma_pipe_frac %.2f (target >= 0.5)\n",
                reporter.Get("BM_FloatMax:fma_pipe_frac"));
    if (sc > 0) std::printf("float / scalar loop: %.2f (target >= 4)\n", fl / sc);
    if (in > 0) std::printf("integer / float: %.2f (target >= 0.5)\n", in / fl);
  }
  for (int size : {0, 1, 2}) {
    for (int batch : {1, 7, 16}) {
      const std::string args = "/batch:" + std::to_string(batch);
      const std::string tail = "/real_size:" + std::to_string(size);
      const double direct =
          reporter.Get("BM_DirectScoreFrames" + args + "/selection:0" + tail + ":frames_per_s");
      const double cached =
          reporter.Get("BM_OndemandCache" + args + "/selection:1" + tail + ":frames_per_s");
      if (direct <= 0 || cached <= 0) continue;
      std::printf(
          "%s model, batch %2d: cache with selection / direct scoring %.2f (target >= 1)\n",
          size == 0 ? "small" : (size == 1 ? "real-size" : "real-size clustered"), batch,
          cached / direct);
    }
  }
  benchmark::Shutdown();
  return 0;
}
