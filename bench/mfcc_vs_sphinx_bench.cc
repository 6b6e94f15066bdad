// MFCC throughput of our front end against sphinx_fe (sphinxbase-utils) on
// the same synthetic 16 kHz audio, side by side in one run.
//
// The audio (5 minutes of tones, chirps, noise and near-silence) is written
// to a temporary WAV file. The comparison is of whole processes: our
// frontend_features tool (built beside this benchmark) and sphinx_fe each
// run as a child process (posix_spawn, no shell) that reads the WAV file and
// writes its features to a file, so both pay for process start, reading and
// writing. Our pipeline is "input" (the PCM decoder) into the "Mfcc"
// composite (framer, window, FFT, filter bank, cepstrum). Both use 25 mel
// filters over 130-6800 Hz summed in the power domain, 13 cepstra without
// liftering, 25 ms Hamming windows every 10 ms, pre-emphasis 0.97, a
// 512-point FFT and no dither; sphinx_fe's noise removal and silence
// removal are off.
//
// Each child's CPU time (user + sys) comes from wait4 (its peak resident
// size would not: a spawned child inherits this process's high-water mark
// at exec, so measure that with /usr/bin/time); each side reports audio seconds per CPU second and the summary
// gives the ratio of the medians. A third row runs our pipeline in this
// process (no process start, no output file), for reference only: it is not
// compared with sphinx_fe. The benchmark time is CPU time.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/run_child.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace vesko {
namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kSeconds = 300;

double CpuSeconds(int who) {
  rusage usage;
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Deterministic test audio: one-second segments cycling through a harmonic
// tone with vibrato, a 100-7000 Hz chirp, white noise, tone plus noise and
// near-silence, at varying levels.
std::vector<int16_t> SynthesiseAudio() {
  std::mt19937 rng(20240611);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<int16_t> samples(static_cast<size_t>(kRate) * kSeconds);
  double phase = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int32_t second = static_cast<int32_t>(i / kRate);
    const double t = static_cast<double>(i % kRate) / kRate;
    const double level = 0.3 + 0.7 * std::fabs(std::sin(0.37 * second));
    double v = 0.0;
    switch (second % 5) {
      case 0: {
        const double f0 = 140.0 + 40.0 * (second % 4) + 6.0 * std::sin(2 * M_PI * 5 * t);
        phase += 2 * M_PI * f0 / kRate;
        v = 0.5 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase);
        break;
      }
      case 1:
        v = 0.8 * std::sin(2 * M_PI * (100.0 * t + 0.5 * 6900.0 * t * t));
        break;
      case 2:
        v = 0.25 * noise(rng);
        break;
      case 3:
        phase += 2 * M_PI * 440.0 / kRate;
        v = 0.5 * std::sin(phase) + 0.1 * noise(rng);
        break;
      default:
        v = 0.002 * noise(rng);
    }
    const double scaled = std::round(12000.0 * level * v);
    samples[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, scaled)));
  }
  return samples;
}

struct Fixture {
  std::string dir;
  std::string wav;
  std::string pipeline;  // our pipeline definition, as a file
  std::string ours_out;
  std::string sphinx_out;
  std::string sphinx_fe;  // empty when absent
  std::string chain;      // what our side runs
  PipelineDef def;
  bool ok = false;
};

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate =
        (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

std::string PipelineText(std::string* chain) {
  const std::string params = R"(
    [vesko.FramerParams.id] { frame_size_ms: 25 frame_step_ms: 10 }
    [vesko.WindowParams.id] { window_size_ms: 25 preemphasis: 0.97
                              window_type: HAMMING noise_scale: 0 }
    [vesko.FftParams.id] { input_length_ms: 25 min_fft_size: 512 }
    [vesko.FilterBankParams.id] { channel_count: 25 lower_band_limit: 130
                                  upper_band_limit: 6800
                                  summation_domain: SUM_ENERGY
                                  output_transform: OUTPUT_LOG })";
  const std::string cepstrum =
      "[vesko.CepstrumParams.id] { channel_count: 25 coeff_count: 13 "
      "lifter_param: 0 }";
  const auto* registry = ObjectRegistry::Instance::get();
  std::string text = "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n";
  if (registry->Contains("Mfcc")) {
    *chain = "Mfcc composite (framer, window, fft, filter bank, cepstrum)";
    text += "stream { name: \"features\" classname: \"Mfcc\" params {" + params +
            cepstrum + "} }\nconnect { from: \"input\" to: \"features\" }\n";
    return text;
  }
  std::vector<std::pair<std::string, std::string>> streams = {
      {"framer", "Framer"}, {"window", "Window"}, {"fft", "Fft"}, {"bank", "FilterBank"}};
  *chain = "framer, window, fft, filter bank";
  if (registry->Contains("Cepstrum")) {
    streams.push_back({"cepstrum", "Cepstrum"});
    *chain += ", cepstrum";
  }
  std::string from = "input";
  for (const auto& [name, classname] : streams) {
    text += "stream { name: \"" + name + "\" classname: \"" + classname +
            "\" params {" + params + cepstrum + "} }\n";
    text += "connect { from: \"" + from + "\" to: \"" + name + "\" }\n";
    from = name;
  }
  return text;
}

Fixture& GetFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/mfcc_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return f;
    f->dir = pattern;
    f->wav = f->dir + "/audio.wav";
    f->sphinx_out = f->dir + "/audio.mfc";
    f->ours_out = f->dir + "/audio.feat";
    f->pipeline = f->dir + "/mfcc.pipeline";
    const std::string bytes = MakeWav(SynthesiseAudio(), 1, kRate);
    std::FILE* out = std::fopen(f->wav.c_str(), "wb");
    if (out == nullptr) return f;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) return f;
    f->sphinx_fe = FindOnPath("sphinx_fe");
    const std::string text = PipelineText(&f->chain);
    std::FILE* def = std::fopen(f->pipeline.c_str(), "w");
    if (def == nullptr) return f;
    const bool def_written = std::fwrite(text.data(), 1, text.size(), def) == text.size();
    if (std::fclose(def) != 0 || !def_written) return f;
    f->ok = google::protobuf::TextFormat::ParseFromString(text, &f->def);
    return f;
  }();
  return *fixture;
}

struct Result {
  std::vector<double> cpu;  // seconds per run
  int64_t frames = 0;
};
Result ours_process, sphinx, ours_in_process;

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Runs args as a child process with standard output and error to
// /dev/null; its CPU seconds (user + sys).
int64_t FileSize(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return 0;
  std::fseek(in, 0, SEEK_END);
  const int64_t bytes = std::ftell(in);
  std::fclose(in);
  return bytes;
}

void Report(benchmark::State& state, const Result& r) {
  const double median = Median(r.cpu);
  if (median > 0) state.counters["audio_s_per_cpu_s"] = kSeconds / median;
  state.counters["frames"] = static_cast<double>(r.frames);
}

// Our frontend_features tool as a whole process.
void BM_OurMfccProcess(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture setup failed");
    return;
  }
  const std::vector<std::string> args = {FRONTEND_FEATURES_BINARY, "--pipeline=" + f.pipeline,
                                         "--format=binary", "--output=" + f.ours_out, f.wav};
  ours_process = Result();
  for (auto _ : state) {
    double cpu;
    if (!bench::RunChild(args, &cpu)) {
      state.SkipWithError("frontend_features failed");
      return;
    }
    ours_process.cpu.push_back(cpu);
    state.SetIterationTime(cpu);
  }
  // A 8-byte header, then per frame 16 bytes and 13 floats.
  ours_process.frames = (FileSize(f.ours_out) - 8) / (16 + 13 * 4);
  Report(state, ours_process);
  state.SetLabel(f.chain);
}
BENCHMARK(BM_OurMfccProcess)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same pipeline in this process, for reference.
void BM_OurMfccInProcess(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture setup failed");
    return;
  }
  int64_t frames = 0;
  double checksum = 0.0;
  ours_in_process = Result();
  for (auto _ : state) {
    const double start = CpuSeconds(RUSAGE_SELF);
    // The file is streamed in chunks while the pipeline runs, as the
    // feature extraction tool does.
    WavFileReader audio;
    Res status = audio.Open(f.wav);
    FrontendRun run;
    run.def = &f.def;
    frames = 0;
    if (status.ok()) {
      status = RunFrontend(run, &audio, [&](const Frame& frame) {
        checksum += frame.channels[0][0];
        ++frames;
        return Res();
      });
    }
    const double used = CpuSeconds(RUSAGE_SELF) - start;
    if (status.IsError()) {
      state.SkipWithError(status.ToString().c_str());
      return;
    }
    ours_in_process.cpu.push_back(used);
    state.SetIterationTime(used);
  }
  benchmark::DoNotOptimize(checksum);
  ours_in_process.frames = frames;
  Report(state, ours_in_process);
  state.SetLabel(f.chain);
}
BENCHMARK(BM_OurMfccInProcess)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SphinxFe(benchmark::State& state) {
  Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("fixture setup failed");
    return;
  }
  if (f.sphinx_fe.empty()) {
    state.SkipWithError("sphinx_fe not found on PATH (Debian package sphinxbase-utils)");
    return;
  }
  std::vector<std::string> args = {
      f.sphinx_fe, "-i", f.wav, "-o", f.sphinx_out, "-mswav", "yes",
      "-samprate", "16000", "-nfilt", "25", "-lowerf", "130", "-upperf", "6800",
      "-ncep", "13", "-lifter", "0", "-wlen", "0.025", "-frate", "100",
      "-nfft", "512", "-alpha", "0.97", "-dither", "no", "-remove_noise", "no",
      "-remove_silence", "no", "-transform", "legacy"};
  sphinx = Result();
  for (auto _ : state) {
    double cpu;
    if (!bench::RunChild(args, &cpu)) {
      state.SkipWithError("sphinx_fe failed");
      return;
    }
    sphinx.cpu.push_back(cpu);
    state.SetIterationTime(cpu);
  }
  // The output holds a 4-byte count, then 13 floats per frame.
  sphinx.frames = (FileSize(f.sphinx_out) - 4) / (13 * 4);
  Report(state, sphinx);
}
BENCHMARK(BM_SphinxFe)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void RemoveFixture() {
  Fixture& f = GetFixture();
  if (f.dir.empty()) return;
  std::remove(f.wav.c_str());
  std::remove(f.sphinx_out.c_str());
  std::remove(f.ours_out.c_str());
  std::remove(f.pipeline.c_str());
  rmdir(f.dir.c_str());
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using vesko::Median;
  const vesko::Result& ours = vesko::ours_process;
  const vesko::Result& sphinx = vesko::sphinx;
  auto rate = [](const vesko::Result& r) {
    const double m = Median(r.cpu);
    return m > 0 ? std::to_string(vesko::kSeconds / m) : std::string("not run");
  };
  std::printf("\n%d s of 16 kHz audio, whole processes (process start, reading the WAV\n"
              "file and writing the features included); median over runs of the\n"
              "child's CPU time (user + sys) as audio seconds per CPU second:\n",
              vesko::kSeconds);
  std::printf("  ours (frontend_features, %s): %s\n", vesko::GetFixture().chain.c_str(),
              rate(ours).c_str());
  if (vesko::GetFixture().sphinx_fe.empty()) {
    std::printf("  sphinx_fe: absent (install sphinxbase-utils)\n");
  } else {
    std::printf("  sphinx_fe: %s\n", rate(sphinx).c_str());
  }
  if (!ours.cpu.empty() && !sphinx.cpu.empty()) {
    constexpr double kGoal = 2.0;
    const double ratio = Median(sphinx.cpu) / Median(ours.cpu);
    std::printf("  ratio ours / sphinx_fe (speed, goal >= %.0f): %.2f, goal %s (frames: %lld vs "
                "%lld)\n",
                kGoal, ratio, ratio >= kGoal ? "met" : "missed",
                static_cast<long long>(ours.frames), static_cast<long long>(sphinx.frames));
  }
  std::printf("  for reference, ours in-process (no process start, no output file): %s\n",
              rate(vesko::ours_in_process).c_str());
  vesko::RemoveFixture();
  return 0;
}
