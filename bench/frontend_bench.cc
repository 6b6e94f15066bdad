// Speed of the FFT kernels and of the front-end chain on 16 kHz audio.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/cepstrum.h"
#include "speech/vesko3/frontend/energy.h"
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

// ns per in-place split-radix kernel run (no gather), as the Fft stream
// uses it, followed by the power spectrum of N/2 + 1 bins when range(1).
void BM_FftKernelInPlace(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  const bool power = state.range(1) != 0;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> input(2 * static_cast<size_t>(size));
  for (size_t i = 0; i < input.size(); i += 2) input[i] = dist(rng);
  std::vector<float> data(input.size()), spectrum(size / 2 + 1);
  const int32_t* order = FftKernels::OrderTable(size);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), data.begin());
    FftKernels::SplitRadixForwardInPlace(data.data(), size);
    if (power) {
      FftKernels::PowerSpectrum(data.data(), order, size / 2 + 1, 1.0f, false,
                                spectrum.data());
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(spectrum.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftKernelInPlace)
    ->ArgsProduct({{256, 512, 1024}, {0, 1}});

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

// The MFCC settings of mfcc_vs_sphinx_bench at 16 kHz (and the energy).
Params MfccParams() {
  Params params;
  google::protobuf::TextFormat::ParseFromString(R"(
    [vesko.RecognizerSessionParams.id] { sample_rate: 16000 }
    [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 }
    [vesko.WindowParams.id] { window_size_ms: 25 preemphasis: 0.97
                              window_type: HAMMING noise_scale: 0 }
    [vesko.FftParams.id] { input_length_ms: 25 min_fft_size: 512 }
    [vesko.FilterBankParams.id] { channel_count: 25 lower_band_limit: 130
                                  upper_band_limit: 6800
                                  summation_domain: SUM_ENERGY
                                  output_transform: OUTPUT_LOG }
    [vesko.CepstrumParams.id] { channel_count: 25 coeff_count: 13
                                lifter_param: 22 }
    [vesko.EnergyParams.id] { })",
                                                &params);
  return params;
}

// ns per ComputeFrame of one component with the MFCC settings, on a frame
// of range(0) values of speech-like level into one of range(1) values.
template <typename Component>
void BM_ComponentFrame(benchmark::State& state) {
  Component component;
  if (!component.Init(MfccParams()).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.5f, 1.0f);
  Frame input;
  input.SetDimension(size);
  for (int32_t i = 0; i < size; ++i) {
    input.channels[0][i] = 1000.0f * std::sin(0.05f * i) * dist(rng);
  }
  Frame output;
  for (auto _ : state) {
    output.SetDimension(0);
    output.SetDimension(static_cast<int32_t>(state.range(1)));
    component.ComputeFrame(input, &output);
    benchmark::DoNotOptimize(output.channels[0].data());
  }
  state.SetItemsProcessed(state.iterations());
}
// The framer's 401 samples, the window's 400, the spectrum's 257 bins, the
// bank's 25 channels and the 13 coefficients.
BENCHMARK_TEMPLATE(BM_ComponentFrame, Window)->Args({401, 400});
BENCHMARK_TEMPLATE(BM_ComponentFrame, Energy)->Args({401, 1});
BENCHMARK_TEMPLATE(BM_ComponentFrame, Fft)->Args({400, 257});
BENCHMARK_TEMPLATE(BM_ComponentFrame, FilterBank)->Args({257, 25});
BENCHMARK_TEMPLATE(BM_ComponentFrame, Cepstrum)->Args({25, 13});

}  // namespace
}  // namespace vesko
