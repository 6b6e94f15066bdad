// Throughput of the PLP front end, with and without spectral noise
// subtraction, beside the MFCC front end, over the same five minutes of
// 16 kHz audio. The counter audio_s_per_cpu_s is audio seconds per CPU
// second.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/output.h"
#include "benchmark/benchmark.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/cepstrum.h"
#include "speech/vesko3/frontend/mfcc.h"
#include "speech/vesko3/frontend/plp.h"
#include "speech/vesko3/frontend/plp_cepstrum.h"
#include "speech/vesko3/frontend/spectral_noise.pb.h"
#include "speech/vesko3/frontend/spectral_subtractor.pb.h"

namespace vesko {
namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 300;
// Must divide kRate * kSeconds, because Audio() adds whole chunks: 4,800,000 / 1600 gives 3000
// vectors.
constexpr int kChunk = 1600;  // 100 ms per sample vector

// Five minutes of gliding tones with bursts over background noise, cut into
// sample vectors, as one utterance.
const std::vector<ObjectPtr>& Audio() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // process ends.
  static const std::vector<ObjectPtr>* const audio = [] {
    auto* objects = new std::vector<ObjectPtr>{std::make_shared<UtteranceStartSignal>()};
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 200.0f);
    const double kPi = std::acos(-1.0);
    double phase = 0;
    for (int start = 0; start < kRate * kSeconds; start += kChunk) {
      auto samples = std::make_shared<Vector<float>>();
      samples->values.resize(kChunk);
      for (int i = 0; i < kChunk; ++i) {
        const int n = start + i;
        const double t = static_cast<double>(n) / kRate;
        // The phase is summed sample by sample, across chunks, because the frequency glides
        // between 100 and 500 Hz; multiplying a changing frequency by t would give a different
        // pitch.
        phase += 2 * kPi * (300 + 200 * std::sin(0.7 * t)) / kRate;
        // Each two seconds hold 1.2 loud and 0.8 quiet ones: t = 3.5 leaves 1.5, so the amplitude
        // is 100, below the noise's deviation of 200.
        const double burst = std::fmod(t, 2.0) < 1.2 ? 3000 : 100;
        samples->values[i] = static_cast<float>(burst * std::sin(phase) + noise(rng));
      }
      objects->push_back(std::move(samples));
    }
    objects->push_back(std::make_shared<UtteranceEndSignal>());
    return objects;
  }();
  return *audio;
}

// Each source keeps its own position in the one shared recording, so a new source replays the same
// objects from the start signal on.
class AudioSource : public InputStream {
 public:
  Res Read(ObjectPtr* out) override {
    const std::vector<ObjectPtr>& audio = Audio();
    if (next_ == audio.size()) return Res(END_OF_STREAM);
    *out = audio[next_++];
    return Res();
  }

 private:
  size_t next_ = 0;
};

Params Session() {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(kRate);
  return params;
}

template <typename Composite>
void RunFrontEnd(benchmark::State& state, const Params& params) {
  // Renders the audio before the clock starts; otherwise the first benchmark to run would pay for
  // it.
  Audio();
  int64_t frames = 0;
  const bench::LoopTime loop;
  for (auto _ : state) {
    // A fresh composite and source per iteration, as a source runs out after one pass; their
    // set-up is inside the timed loop.
    Composite composite;
    composite.set_name("fe");
    if (!composite.Init(params).ok() ||
        !composite.Connect(std::make_shared<AudioSource>()).ok()) {
      state.SkipWithError("setup failed");
      return;
    }
    ObjectPtr object;
    while (composite.Read(&object).ok()) ++frames;
    benchmark::DoNotOptimize(object.get());
  }
  const double seconds = loop.Seconds();
  if (seconds > 0) {
    // Audio seconds of all passes over the loop's CPU seconds: 10 iterations in 6 s give 300 * 10
    // / 6 = 500.
    state.counters["audio_s_per_cpu_s"] =
        static_cast<double>(kSeconds) * static_cast<double>(state.iterations()) / seconds;
  }
  // The count runs on over all iterations, so the quotient is the objects read in one pass.
  state.counters["objects"] =
      benchmark::Counter(static_cast<double>(frames) / state.iterations());
}

void BM_Mfcc(benchmark::State& state) { RunFrontEnd<Mfcc>(state, Session()); }
BENCHMARK(BM_Mfcc)->Unit(benchmark::kMillisecond);

void BM_Plp(benchmark::State& state) { RunFrontEnd<Plp>(state, Session()); }
BENCHMARK(BM_Plp)->Unit(benchmark::kMillisecond);

void BM_PlpWithNoiseSubtraction(benchmark::State& state) {
  Params params = Session();
  // Mutable access alone makes each extension present, with its default values; nothing else sets
  // these parameters apart from those of BM_Plp.
  params.MutableExtension(SpectralNoiseParams::id);
  params.MutableExtension(SpectralSubtractorParams::id);
  RunFrontEnd<Plp>(state, params);
}
BENCHMARK(BM_PlpWithNoiseSubtraction)->Unit(benchmark::kMillisecond);

// One stage alone over a fixed frame of 20 log filter-bank values: where the
// difference between the two front ends lies.
template <typename Stage>
void RunStage(benchmark::State& state) {
  auto frame = std::make_shared<Frame>();
  for (int i = 0; i < 20; ++i) {
    frame->channels[0].push_back(static_cast<float>(9 + 3 * std::cos(0.7 * i)));
  }
  // Returns the same frame without end, so the stage can be read for however many iterations the
  // library chooses.
  class Repeat : public InputStream {
   public:
    explicit Repeat(ObjectPtr frame) : frame_(std::move(frame)) {}
    Res Read(ObjectPtr* out) override {
      *out = frame_;
      return Res();
    }

   private:
    ObjectPtr frame_;
  };
  Stage stage;
  stage.set_name("stage");
  // Set up once, outside the loop, unlike in RunFrontEnd, so that only Read and the release of its
  // result are timed.
  if (!stage.Init(Session()).ok() ||
      !stage.Connect(std::make_shared<Repeat>(frame)).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    ObjectPtr out;
    stage.Read(&out);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CepstrumFrame(benchmark::State& state) { RunStage<Cepstrum>(state); }
BENCHMARK(BM_CepstrumFrame);

void BM_PlpCepstrumFrame(benchmark::State& state) { RunStage<PlpCepstrum>(state); }
BENCHMARK(BM_PlpCepstrumFrame);

}  // namespace
}  // namespace vesko
