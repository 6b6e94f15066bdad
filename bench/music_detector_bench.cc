// The music detector's cost, and its two kernels against outside libraries.
//
// - Process: 60 s of synthetic audio (a tone with noise) in 4000-sample
//   chunks at 8, 16 and 32 kHz, with the time split into the spectrogram
//   (everything but ScorePatch) and ScorePatch; the counter "rtf" is the
//   real-time factor.
// - RealFft against FFTW3's single-precision real transform (FFTW_MEASURE)
//   at every length the spectrogram supports.
// - ScorePatch against the same layers run by OpenCV's dnn module on one
//   thread, with the same (random) tables, from the normalised input; the
//   outputs are compared first.
// After the runs a summary prints the real-time factor per rate and both
// ratios against their targets (rtf <= 0.003, FFT <= 2x FFTW, ScorePatch
// <= 1.5x OpenCV dnn). Build in Release.
#include <fftw3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>
#include <vector>

#include "audio/aurl/common/real_fft.h"
#include "audio/aurl/musdet/graphcomp_music_detector.h"
#include "audio/aurl/musdet/music_classifier_network.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "bench/output.h"

namespace {

using audio_aurl::GraphcompMusicDetector;
using audio_aurl::MusicClassifierWeights;
using Clock = std::chrono::steady_clock;

const MusicClassifierWeights& Tables() {
  // The pointer is static and its target is not deleted, so the tables are built once, with a
  // fixed seed, and the reference stays valid until the process ends. The detectors and the OpenCV
  // network both read these tables, which is what makes their scores comparable.
  static const MusicClassifierWeights* const tables =
      audio_aurl::testing::RandomMusicTables(1).release();
  return *tables;
}

// The generator's seed is fixed, so a given rate and length yield the same samples on each call.
std::vector<int16_t> SyntheticAudio(int sample_rate, int seconds) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1000.0);
  std::vector<int16_t> audio(static_cast<size_t>(sample_rate) * seconds);
  for (size_t n = 0; n < audio.size(); ++n) {
    const double v = 6000 * std::sin(2 * M_PI * 523.25 * n / sample_rate) + noise(rng);
    // Converting an out-of-range double to int16_t is undefined, and the normal noise has no
    // bound, so the value is clamped before the cast.
    audio[n] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
  return audio;
}

// Times ScorePatch inside Process.
class TimedDetector : public GraphcompMusicDetector {
 public:
  TimedDetector(int sample_rate)
      : GraphcompMusicDetector(4000, sample_rate, false, Tables()) {}
  // Process reaches this override through virtual dispatch, so the time is collected without
  // touching the detector itself. The clock is wall time, summed over all patches of this
  // detector.
  float ScorePatch(const std::vector<float>& patch, int num_frames, int num_bins) override {
    const Clock::time_point start = Clock::now();
    const float score = GraphcompMusicDetector::ScorePatch(patch, num_frames, num_bins);
    score_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++patches;
    return score;
  }
  double score_seconds = 0.0;
  int64_t patches = 0;
};

// SyntheticAudio's length in BM_Process and the divisor of both real-time factors, in the counter
// and in main's summary, so the three stay in step.
constexpr int kSeconds = 60;

void BM_Process(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::vector<int16_t> audio = SyntheticAudio(rate, kSeconds);
  double score_seconds = 0.0;
  int64_t patches = 0;
  const bench::LoopTime loop;
  for (auto _ : state) {
    // A new detector for each pass starts with zeroed totals and carries no audio state over from
    // the pass before. Its construction is part of the measured time.
    TimedDetector detector(rate);
    // Feeds whole chunks only. At 8 kHz, 60 s is 480,000 samples or 120 chunks; 16 and 32 kHz give
    // 240 and 480, so nothing is left over at these rates.
    for (size_t at = 0; at + 4000 <= audio.size(); at += 4000) {
      benchmark::DoNotOptimize(detector.Process(audio.data() + at, 4000));
    }
    score_seconds += detector.score_seconds;
    patches += detector.patches;
  }
  const double iterations = static_cast<double>(state.iterations());
  // A ratio of the loop's CPU time to the audio's length.
  state.counters["rtf"] = loop.Seconds() / (iterations * kSeconds);
  // Seconds per pass, not the sum over all passes, because main subtracts this from the time of
  // one iteration.
  state.counters["score_s"] = score_seconds / iterations;
  state.counters["patches"] = patches / iterations;
}
BENCHMARK(BM_Process)->Arg(8000)->Arg(16000)->Arg(32000)->Unit(benchmark::kMillisecond);

std::vector<float> RandomSignal(int n) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void BM_RealFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> in = RandomSignal(n);
  std::vector<float> work(n), out(n);
  for (auto _ : state) {
    audio_aurl::RealFft(n, in.data(), work.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
// main looks these runs up by name and length, so its list of lengths has to follow this one and
// that of BM_Fftw.
BENCHMARK(BM_RealFft)->Arg(32)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

void BM_Fftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  // A real transform of n values has n / 2 + 1 distinct complex outputs, for example 17 for n =
  // 32.
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<float> signal = RandomSignal(n);
  // Planning with FFTW_MEASURE overwrites the arrays, so the signal is copied in only after the
  // plan exists. An out-of-place real-to-complex transform then leaves its input intact, and each
  // iteration transforms the same values as BM_RealFft.
  std::copy(signal.begin(), signal.end(), in);
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  // Memory from fftwf_alloc_* has to go back through fftwf_free, not free or delete.
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_Fftw)->Arg(32)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

// A patch of 16 frames of the synthetic audio's spectrum at 8 kHz.
std::vector<float> SomePatch() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-4.0f, 2.0f);
  std::vector<float> patch(audio_aurl::kMusicPatchSize);
  // The exponent is uniform between -4 and 2, so the values are all positive and run from about
  // 0.018 to 7.4. With the fixed seed, main's comparison and both scoring benchmarks get the same
  // patch.
  for (float& v : patch) v = std::exp(dist(rng));
  return patch;
}

void BM_ScorePatch(benchmark::State& state) {
  GraphcompMusicDetector detector(4000, 8000, false, Tables());
  const std::vector<float> patch = SomePatch();
  for (auto _ : state) benchmark::DoNotOptimize(detector.ScorePatch(patch, 16, 254));
}
BENCHMARK(BM_ScorePatch)->Unit(benchmark::kMicrosecond);

// The layers in OpenCV's dnn module: NCHW tensors, OIHW filters, and a
// flatten in channel-major order, so the tables are rearranged to match.
cv::Mat ConvBlob(const float* filter, int kh, int kw, int cin, int cout) {
  const int sizes[] = {cout, cin, kh, kw};
  cv::Mat blob(4, sizes, CV_32F);
  float* b = blob.ptr<float>();
  for (int o = 0; o < cout; ++o)
    for (int c = 0; c < cin; ++c)
      for (int y = 0; y < kh; ++y)
        for (int x = 0; x < kw; ++x)
          b[((o * cin + c) * kh + y) * kw + x] = filter[((y * kw + x) * cin + c) * cout + o];
  return blob;
}

cv::Mat RowBlob(const float* values, int n) {
  // cv::Mat wraps outside memory only through a non-const pointer, hence the cast. The clone gives
  // the blob its own copy, so the tables are neither written nor aliased.
  return cv::Mat(1, n, CV_32F, const_cast<float*>(values)).clone();
}

void AddConv(cv::dnn::Net* net, const std::string& name, const float* filter, const float* bias,
             int k, int cin, int cout) {
  cv::dnn::LayerParams p;
  p.set("kernel_h", k);
  p.set("kernel_w", k);
  // Both branches keep the height and width unchanged. An odd kernel of 3 pads 1 on each side; an
  // even one of 2 needs a single extra row and column in total.
  if (k % 2 == 1) {
    p.set("pad", (k - 1) / 2);
  } else {
    // OpenCV's convolutions pad symmetrically only: the zero row and column
    // after come from a padding layer.
    cv::dnn::LayerParams pad;
    // Pairs of before and after for N, C, H and W: one zero row below and one zero column to the
    // right.
    const int paddings[] = {0, 0, 0, 0, 0, 1, 0, 1};
    pad.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
    pad.set("type", "constant");
    pad.set("value", 0.0);
    net->addLayerToPrev(name + "_pad", "Padding", pad);
    p.set("pad", 0);
  }
  p.set("stride", 1);
  p.set("num_output", cout);
  p.set("bias_term", true);
  p.blobs = {ConvBlob(filter, k, k, cin, cout), RowBlob(bias, cout)};
  // addLayerToPrev connects to the layer added last, so the order of calls defines the network and
  // any padding layer must already be in place.
  net->addLayerToPrev(name, "Convolution", p);
  cv::dnn::LayerParams relu;
  net->addLayerToPrev(name + "_relu", "ReLU", relu);
}

void AddPool(cv::dnn::Net* net, const std::string& name) {
  cv::dnn::LayerParams p;
  p.set("pool", "max");
  p.set("kernel_size", 2);
  p.set("stride", 2);
  // Rounding down matters for odd widths: 254 shrinks to 127, 63, 31 and 15 over the four pools.
  // Rounding up would end at 16, and the flattened size would no longer be the 480 that dense1
  // expects.
  p.set("ceil_mode", false);
  net->addLayerToPrev(name, "Pooling", p);
}

void AddDense(cv::dnn::Net* net, const std::string& name, cv::Mat weights, const float* bias,
              int out, bool relu) {
  cv::dnn::LayerParams p;
  p.set("num_output", out);
  p.set("bias_term", true);
  p.set("axis", 1);
  p.blobs = {weights, RowBlob(bias, out)};
  net->addLayerToPrev(name, "InnerProduct", p);
  if (relu) {
    cv::dnn::LayerParams r;
    net->addLayerToPrev(name + "_relu", "ReLU", r);
  }
}

// [in][out] weights as OpenCV's [out][in]; dense1's inputs come flattened
// as c * 15 + w instead of w * 32 + c.
cv::Mat DenseBlob(const float* w, int in, int out, bool from_conv5) {
  cv::Mat blob(out, in, CV_32F);
  for (int o = 0; o < out; ++o)
    for (int i = 0; i < in; ++i) {
      // For example, i = 17 is channel 1 at column 2 in OpenCV's order, which is input 2 * 32 + 1
      // = 65 in the tables.
      const int ours = from_conv5 ? (i % 15) * 32 + i / 15 : i;
      blob.at<float>(o, i) = w[ours * out + o];
    }
  return blob;
}

// The convolutions keep the 16 x 254 input's size and each pool halves it: 8 x 127, 4 x 63, 2 x
// 31, 1 x 15. With conv5's 32 channels that flattens to 480 values. The last dense layer has no
// ReLU because the sigmoid needs its signed output.
cv::dnn::Net OpenCvNetwork(const MusicClassifierWeights& w) {
  cv::dnn::Net net;
  AddConv(&net, "conv1", w.conv1_filter, w.conv1_bias, 3, 1, 8);
  AddPool(&net, "pool1");
  AddConv(&net, "conv2", w.conv2_filter, w.conv2_bias, 3, 8, 16);
  AddPool(&net, "pool2");
  AddConv(&net, "conv3", w.conv3_filter, w.conv3_bias, 3, 16, 32);
  AddPool(&net, "pool3");
  AddConv(&net, "conv4", w.conv4_filter, w.conv4_bias, 2, 32, 64);
  AddPool(&net, "pool4");
  AddConv(&net, "conv5", w.conv5_filter, w.conv5_bias, 2, 64, 32);
  cv::dnn::LayerParams flatten;
  net.addLayerToPrev("flatten", "Flatten", flatten);
  AddDense(&net, "dense1", DenseBlob(w.dense1_weights, 480, 8, true), w.dense1_bias, 8, true);
  AddDense(&net, "dense2", DenseBlob(w.dense2_weights, 8, 8, false), w.dense2_bias, 8, true);
  AddDense(&net, "dense3", DenseBlob(w.dense3_weights, 8, 1, false), w.dense3_bias, 1, false);
  cv::dnn::LayerParams sigmoid;
  net.addLayerToPrev("sigmoid", "Sigmoid", sigmoid);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

cv::Mat NormalizedInput(const std::vector<float>& patch) {
  const int sizes[] = {1, 1, 16, 254};
  cv::Mat input(4, sizes, CV_32F);
  // Writes straight into the tensor's own storage of 16 * 254 = 4064 floats.
  audio_aurl::NormalizeMusicPatch(patch.data(), input.ptr<float>());
  return input;
}

void BM_OpenCvDnn(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::dnn::Net net = OpenCvNetwork(Tables());
  // Normalising happens once, before the loop, so its cost is not in this time.
  const cv::Mat input = NormalizedInput(SomePatch());
  for (auto _ : state) {
    net.setInput(input);
    cv::Mat out = net.forward();
    benchmark::DoNotOptimize(out.ptr<float>());
  }
}
BENCHMARK(BM_OpenCvDnn)->Unit(benchmark::kMicrosecond);

// Keeps every run's time (ns per iteration) and counters for the summary.
// The real-time factor prints as a plain number.
class SummaryReporter : public bench::RatioConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : RatioConsoleReporter(options, {"rtf"}) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double ns = run.GetAdjustedRealTime() *
                        (run.time_unit == benchmark::kMillisecond   ? 1e6
                         : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                    : 1.0);
      // Stored in nanoseconds whatever unit the benchmark displays, so 90 ms becomes 9e7 and the
      // summary can divide any two entries. A later run of the same name replaces the earlier one.
      times[run.benchmark_name()] = ns;
      for (const auto& [name, counter] : run.counters) {
        counters[run.benchmark_name() + ":" + name] = counter.value;
      }
    }
    // The base class still prints the usual table; without this call the runs would only be
    // recorded.
    RatioConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  // benchmark::Initialize removes the flags it recognises from argv, so the console options are
  // read first.
  SummaryReporter reporter(bench::ConsoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  // The two networks agree before they are timed.
  {
    cv::setNumThreads(1);
    const std::vector<float> patch = SomePatch();
    GraphcompMusicDetector detector(4000, 8000, false, Tables());
    const float ours = detector.ScorePatch(patch, 16, 254);
    cv::dnn::Net net = OpenCvNetwork(Tables());
    net.setInput(NormalizedInput(patch));
    const float theirs = net.forward().ptr<float>()[0];
    std::printf("ScorePatch %.7f, OpenCV dnn %.7f, difference %.2g (must be < 1e-4)\n", ours,
                theirs, std::fabs(ours - theirs));
    // Written as a negated comparison so that a NaN score also fails and ends the program before
    // any timing.
    if (!(std::fabs(ours - theirs) < 1e-4)) return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSummary\n");
  for (int rate : {8000, 16000, 32000}) {
    const std::string name = "BM_Process/" + std::to_string(rate);
    // A run left out by the benchmark filter has no entry. Testing with count also keeps
    // operator[] from inserting a zero time that would then be printed.
    if (!reporter.times.count(name)) continue;
    const double total = reporter.times[name] * 1e-9;
    const double score = reporter.counters[name + ":score_s"];
    // Both figures are wall time per pass, unlike the CPU-based rtf counter. A pass of 0.09 s with
    // 0.03 s in ScorePatch prints a factor of 0.00150, 66.7% and 33.3%. The spectrogram share is
    // simply the remainder, so it includes constructing the detector.
    std::printf("real-time factor at %5d Hz: %.5f (target <= 0.003): spectrogram %.1f%%, ScorePatch %.1f%%\n",
                rate, total / kSeconds, 100 * (total - score) / total, 100 * score / total);
  }
  for (int n : {32, 64, 256, 512, 1024, 2048}) {
    const std::string ours = "BM_RealFft/" + std::to_string(n);
    const std::string fftw = "BM_Fftw/" + std::to_string(n);
    if (!reporter.times.count(ours) || !reporter.times.count(fftw)) continue;
    std::printf("FFT %4d: %.1f ns, FFTW %.1f ns, ratio %.2f (target <= 2)\n", n, reporter.times[ours],
                reporter.times[fftw], reporter.times[ours] / reporter.times[fftw]);
  }
  // The ratio needs both runs, so a filter that drops either one drops this line.
  if (reporter.times.count("BM_ScorePatch") && reporter.times.count("BM_OpenCvDnn")) {
    std::printf("ScorePatch %.1f us, OpenCV dnn %.1f us, ratio %.2f (target <= 1.5)\n",
                reporter.times["BM_ScorePatch"] * 1e-3, reporter.times["BM_OpenCvDnn"] * 1e-3,
                reporter.times["BM_ScorePatch"] / reporter.times["BM_OpenCvDnn"]);
  }
  benchmark::Shutdown();
  return 0;
}
