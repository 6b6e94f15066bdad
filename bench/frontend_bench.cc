// Speed of the FFT kernels and of the front-end chain on 16 kHz audio.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/fft.h"
#include "speech/vesko3/frontend/filter_bank.h"
#include "speech/vesko3/frontend/framer.h"
#include "speech/vesko3/frontend/window.h"

namespace vesko {
namespace {

// ns per forward transform of N complex values.
void BM_FftTransform(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> input(2 * static_cast<size_t>(size));
  for (float& v : input) v = dist(rng);
  FftKernels::ComplexBuffer buffer(size), scratch(size);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), buffer.data());
    FftKernels::Transform(&buffer, size, &scratch, false);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftTransform)->RangeMultiplier(2)->Range(256, 16384);

// Hands out the same sample vector for ever.
class RepeatingSamples : public InputStream {
 public:
  explicit RepeatingSamples(int32_t count) {
    auto samples = std::make_shared<Vector<float>>();
    for (int32_t i = 0; i < count; ++i) {
      samples->values.push_back(1000.0f * std::sin(0.05f * i));
    }
    samples_ = samples;
  }
  Res Read(ObjectPtr* out) override {
    *out = samples_;
    return Res();
  }

 private:
  ObjectPtr samples_;
};

// Frames per second of framer -> window -> FFT -> filter bank on 16 kHz
// audio with the default settings (25 ms frames every 10 ms).
void BM_FramerToFilterBank(benchmark::State& state) {
  Params params;
  params.MutableExtension(RecognizerSessionParams::id)->set_sample_rate(16000);
  params.MutableExtension(FramerParams::id);
  params.MutableExtension(WindowParams::id);
  params.MutableExtension(FftParams::id);
  params.MutableExtension(FilterBankParams::id);
  auto framer = std::make_shared<Framer>();
  auto window = std::make_shared<Window>();
  auto fft = std::make_shared<Fft>();
  auto bank = std::make_shared<FilterBank>();
  if (!framer->Init(params).ok() || !window->Init(params).ok() ||
      !fft->Init(params).ok() || !bank->Init(params).ok() ||
      !framer->Connect(std::make_shared<RepeatingSamples>(1600)).ok() ||
      !window->Connect(framer).ok() || !fft->Connect(window).ok() ||
      !bank->Connect(fft).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    ObjectPtr frame;
    bank->Read(&frame);
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramerToFilterBank);

}  // namespace
}  // namespace vesko
