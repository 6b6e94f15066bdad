// The neural-network score caches on a synthetic acoustic net: 40 inputs,
// 5 × 1024 SIGMOID hidden layers, 4000 LINEAR outputs, micro-batch 4, over
// 200 frames (2 s of audio at 10 ms).
//
// BM_CacheVsDirect: the cache read in the decoder's order, 10 % of the states
// per frame (one random set per micro-batch, as the search's active states
// drift slowly), against direct ComputeActivations + GetOutput (or
// GetIntOutput) for the same units of the same batches. Counters:
// cache_overhead (cache time ÷ direct time − 1, best of 9 interleaved runs
// each) and rtf
// (cache time ÷ audio time, one core).
//
// BM_PrecomputeThenBatchCache: the NN precompute stream with
// include_last_layer (all 4000 outputs of every evaluated frame) at
// sample_every_n 1, 2 and 3, read through the batch cache with the same 10 %
// of states; rtf as above, to set beside the lazy cache's.
#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/aligned_alloc.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/dnn/nn_batch_score_cache.h"
#include "speech/vesko3/dnn/nn_precompute_stream.h"
#include "speech/vesko3/dnn/nn_score_cache.h"

namespace vesko {
namespace {

constexpr int kInput = 40, kHidden = 1024, kLayers = 5, kOutputs = 4000;
constexpr int kFrames = 200, kBatch = 4;
constexpr double kAudioSeconds = kFrames * 0.01;

struct Free {
  void operator()(char* p) const { AlignedFree(p); }
};

// The net and its weight area (random, laid out as the cores read it).
struct SyntheticNet {
  std::unique_ptr<char, Free> area;
  std::unique_ptr<NeuralNet> net;
};

SyntheticNet MakeNet(NeuralNetConfig::StorageType type) {
  NeuralNetConfig config;
  config.set_storage_type(type);
  auto* in = config.add_layer();
  in->set_layer_name("in");
  in->set_output_dimension(kInput);
  std::string previous = "in";
  for (int k = 1; k <= kLayers + 1; ++k) {
    auto* layer = config.add_layer();
    layer->set_layer_name(k <= kLayers ? "h" + std::to_string(k) : "out");
    layer->set_input_dimension(k == 1 ? kInput : kHidden);
    layer->set_output_dimension(k <= kLayers ? kHidden : kOutputs);
    layer->set_non_linearity(k <= kLayers ? NeuralNetLayer::SIGMOID
                                          : NeuralNetLayer::LINEAR);
    layer->add_source()->set_layer_name(previous);
    previous = layer->layer_name();
  }
  const bool integer = type != NeuralNetConfig::FLOAT;
  if (integer) {
    for (int k = 0; k < config.layer_size(); ++k) {
      config.add_int_scale(0.001f);
      config.add_char_scale(k == 0 ? 1.0f : 255.0f);
    }
  }
  // Every row and bias block is a multiple of 16 bytes here: no padding.
  std::mt19937 random(5);
  int64_t bytes = 0;
  for (int k = 1; k < config.layer_size(); ++k) {
    const int64_t es = (integer && k > 1) ? 1 : 4;
    bytes += config.layer(k).output_dimension() *
             (config.layer(k).input_dimension() * es + 4);
  }
  SyntheticNet out;
  out.area.reset(static_cast<char*>(AlignedAlloc(16, bytes)));
  char* p = out.area.get();
  for (int k = 1; k < config.layer_size(); ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    const int64_t n = int64_t{layer.input_dimension()} * layer.output_dimension();
    if (integer && k > 1) {
      std::uniform_int_distribution<int> w(-20, 20), b(-2000, 2000);
      for (int64_t i = 0; i < n; ++i) *p++ = static_cast<char>(w(random));
      for (int u = 0; u < layer.output_dimension(); ++u, p += 4) {
        const int32_t v = b(random);
        std::memcpy(p, &v, 4);
      }
    } else {
      std::uniform_real_distribution<float> w(-0.1f, 0.1f);
      for (int64_t i = 0; i < n + layer.output_dimension(); ++i, p += 4) {
        const float v = w(random);
        std::memcpy(p, &v, 4);
      }
    }
  }
  out.net = NeuralNet::Create(
      integer ? "SlowUnsignedIntMatrixCore" : "SlowFloatMatrixCore", config,
      out.area.get(), bytes);
  return out;
}

std::vector<std::shared_ptr<Frame>> Features() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> v(-1, 1);
  std::vector<std::shared_ptr<Frame>> frames;
  for (int f = 0; f < kFrames; ++f) {
    auto frame = std::make_shared<Frame>();
    frame->index = f;
    for (int i = 0; i < kInput; ++i) frame->MutableFrame()->push_back(v(random));
    frames.push_back(frame);
  }
  return frames;
}

// 10 % of the states, one random set per micro-batch.
std::vector<std::vector<int>> StateSets() {
  std::mt19937 random(9);
  std::vector<int> all(kOutputs - 2);
  for (int s = 0; s < kOutputs - 2; ++s) all[s] = s;
  std::vector<std::vector<int>> sets;
  for (int b = 0; b < kFrames / kBatch; ++b) {
    std::shuffle(all.begin(), all.end(), random);
    sets.emplace_back(all.begin(), all.begin() + all.size() / 10);
  }
  return sets;
}

template <typename F>
double BestSeconds(F run, int runs = 5) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  }
  return best;
}

// Reads every state of sets[f / kBatch] on frame f, in the decoder's order.
double DecodeAll(speech::ScoreCacheInterface* cache,
                 const std::vector<std::shared_ptr<Frame>>& frames,
                 const std::vector<std::vector<int>>& sets) {
  FrameBuffer buffer(kFrames);
  cache->SetFeatureSource(&buffer);
  cache->Reset();
  double sum = 0;
  int next = 0;
  auto read = [&](int ready) {
    for (; next < ready; ++next) {
      cache->SetCurrentFrame(next);
      for (int s : sets[next / kBatch]) {
        sum += cache->UsesIntegerScores() ? cache->GetIntegerScore(next, s)
                                          : cache->GetScore(next, s);
      }
    }
  };
  for (const auto& frame : frames) {
    buffer.AddFrame(frame);
    read(cache->NumFramesReady(false, buffer.NumFrames()));
  }
  read(cache->NumFramesReady(true, buffer.NumFrames()));
  return sum;
}

// The same units by direct calls: one forward pass per batch, one output
// column per unit.
template <bool kInteger>
double Direct(const NeuralNet& net, const std::vector<std::shared_ptr<Frame>>& frames,
              const std::vector<std::vector<int>>& sets) {
  double sum = 0;
  std::vector<float> out;
  std::vector<int32_t> int_out;
  for (int b = 0; b < kFrames / kBatch; ++b) {
    NeuralNet::Frames batch(frames.begin() + b * kBatch,
                            frames.begin() + (b + 1) * kBatch);
    auto activations = net.ComputeActivations(batch);
    for (int s : sets[b]) {
      if constexpr (kInteger) {
        net.GetIntOutput(activations, s + 2, &int_out);
        sum += int_out[0];
      } else {
        net.GetOutput(activations, s + 2, &out);
        sum += out[0];
      }
    }
  }
  return sum;
}

template <bool kInteger>
void BM_CacheVsDirect(benchmark::State& state) {
  const SyntheticNet net = MakeNet(kInteger ? NeuralNetConfig::UNSIGNED_INT
                                            : NeuralNetConfig::FLOAT);
  if (net.net == nullptr) {
    state.SkipWithError("net refused");
    return;
  }
  const auto frames = Features();
  const auto sets = StateSets();
  std::unique_ptr<speech::ScoreCacheInterface> cache;
  if (kInteger) {
    cache = std::make_unique<NeuralNetScoreCache<IntegerScoreCacheParamType>>(
        kBatch, false, net.net.get(), 1024);
  } else {
    cache = std::make_unique<NeuralNetScoreCache<FloatScoreCacheParamType>>(
        kBatch, false, net.net.get(), 1.0f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeAll(cache.get(), frames, sets));
  // Interleaved, so that both see the same load of a shared machine.
  double cached = 1e300, direct = 1e300;
  for (int i = 0; i < 9; ++i) {
    cached = std::min(cached, BestSeconds([&] {
      benchmark::DoNotOptimize(DecodeAll(cache.get(), frames, sets));
    }, 1));
    direct = std::min(direct, BestSeconds([&] {
      benchmark::DoNotOptimize(Direct<kInteger>(*net.net, frames, sets));
    }, 1));
  }
  state.counters["cache_overhead"] = cached / direct - 1;
  state.counters["rtf"] = cached / kAudioSeconds;
  state.counters["direct_rtf"] = direct / kAudioSeconds;
}

// Hands out the frames, then the end.
class FrameSource : public InputStream {
 public:
  explicit FrameSource(const std::vector<std::shared_ptr<Frame>>* frames)
      : frames_(frames) {}
  Res Read(ObjectPtr* out) override {
    if (next_ == frames_->size()) return Res(END_OF_STREAM);
    *out = (*frames_)[next_++];
    return Res();
  }

 private:
  const std::vector<std::shared_ptr<Frame>>* frames_;
  size_t next_ = 0;
};

void BM_PrecomputeThenBatchCache(benchmark::State& state) {
  const SyntheticNet net = MakeNet(NeuralNetConfig::FLOAT);
  const auto frames = Features();
  const auto sets = StateSets();
  ResourceManager manager;
  manager.StoreResource("nn", std::any(std::shared_ptr<const NeuralNet>(
                                  net.net.get(), [](const NeuralNet*) {})));
  Params params;
  auto* p = params.MutableExtension(NNPrecomputeStreamParams::id);
  p->set_neural_net_ref("nn");
  p->set_micro_batch_size(kBatch);
  p->set_sample_every_n(state.range(0));
  p->set_include_last_layer(true);
  auto run = [&] {
    NNPrecomputeStream stream;
    stream.SetResourceManager(&manager);
    if (!stream.Init(params).ok()) return 0.0;
    stream.Connect(std::make_shared<FrameSource>(&frames));
    std::vector<std::shared_ptr<Frame>> costs;
    ObjectPtr object;
    while (stream.Read(&object).ok()) {
      costs.push_back(std::const_pointer_cast<Frame>(
          std::dynamic_pointer_cast<const Frame>(object)));
    }
    NNBatchScoreCache<FloatScoreCacheParamType> cache(nullptr, 2);
    return DecodeAll(&cache, costs, sets);
  };
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.counters["rtf"] = BestSeconds([&] { benchmark::DoNotOptimize(run()); }) /
                          kAudioSeconds;
}

BENCHMARK_TEMPLATE(BM_CacheVsDirect, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_CacheVsDirect, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PrecomputeThenBatchCache)
    ->Arg(1)->Arg(2)->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vesko
