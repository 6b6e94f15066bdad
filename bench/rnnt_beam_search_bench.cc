// The RNN-T beam search per encoder frame, one core, at beam 4, 8 and 16
// over 128, 1,024 and 4,096 labels. The networks are fake runners whose
// joint output is one of a fixed set of pseudo-random log-probability rows
// (chosen by the frame and the last labels of the prediction's history) and
// whose prediction is that history, so the time is the search's: its pops,
// expansions, merging and both caches, plus the exponentials of the joint
// outputs and their logarithms.
//
// Each benchmark iteration decodes one utterance of 100 frames and resets.
// Counters: us_per_frame (wall), cpu_us_per_frame (the thread's CPU time),
// page_faults_per_frame (the thread's minor faults), pops_per_frame, prediction_calls_per_frame and
// joint_calls_per_frame (the search's own statistics: prediction cache
// entries and joint runs), prediction_runs_per_frame (network steps,
// counting reruns of evicted histories) and prediction_hit_rate (the share
// of pops whose whole sequence was cached). Target: at most 3,000 us per
// frame at beam 8 with 4,096 labels.
//
// bench/rnnt_beam_search_peer.py runs this beside torchaudio's
// RNNTBeamSearch over a toy model whose joiner returns these rows, chosen
// the same way, and prints both per frame (target: ours at least 5 times
// faster).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "speech/custom_hotword/portable/rnnt_hotword_stream_params.pb.h"
#include "speech/vesko3/lstm/kefo_beam_search.h"
#include "speech/vesko3/lstm/kefo_rnnt.h"
#include "speech/vesko3/lstm/testing/fake_inference_runner.h"

namespace {

using vesko::testing::FakeInferenceRunner;

constexpr int kFrames = 100;
constexpr int kEncoderWidth = 64;
constexpr int kPredictionWidth = 64;
constexpr int kHistory = 8;  // State bytes: the last labels seen (+1, mod 256).
constexpr int kRows = 509;
constexpr int kSos = 1;

// Rows of log-probabilities shaped like an RNN-T joint's: the blank takes
// 30 to 95 %, one to six labels share nine tenths of the rest, and every
// other label shares the last tenth (far above the cost threshold).
std::vector<std::vector<float>> MakeRows(int num_labels) {
  std::mt19937 rng(num_labels);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> label(2, num_labels - 1);
  std::vector<std::vector<float>> rows(kRows);
  for (std::vector<float>& row : rows) {
    std::vector<double> p(num_labels, 0.0);
    const double blank = 0.3 + 0.65 * unit(rng);
    const int likely = 1 + static_cast<int>(unit(rng) * 6);
    std::vector<int> picked;
    std::vector<double> weights;
    double total = 0;
    for (int i = 0; i < likely; ++i) {
      picked.push_back(label(rng));
      weights.push_back(0.05 + unit(rng));
      total += weights.back();
    }
    const double rest = (1.0 - blank) * 0.1 / (num_labels - 1);
    for (int k = 1; k < num_labels; ++k) p[k] = rest;
    for (int i = 0; i < likely; ++i) p[picked[i]] += (1.0 - blank) * 0.9 * weights[i] / total;
    p[0] = blank;
    row.resize(num_labels);
    for (int k = 0; k < num_labels; ++k) row[k] = static_cast<float>(std::log(p[k]));
  }
  return rows;
}

struct Rnnt {
  explicit Rnnt(int num_labels) : rows(MakeRows(num_labels)) {
    auto d = std::make_unique<FakeInferenceRunner>(num_labels, kPredictionWidth, kHistory);
    d->set_step([](const std::vector<float>& in, const std::vector<float>&,
                   const std::vector<uint8_t>& state, std::vector<float>* out) {
      const int top = static_cast<int>(std::max_element(in.begin(), in.end()) - in.begin());
      for (int i = 0; i + 1 < kHistory; ++i) (*out)[i] = state[i + 1];
      (*out)[kHistory - 1] = static_cast<float>(static_cast<uint8_t>(top + 1));
    });
    auto j = std::make_unique<FakeInferenceRunner>(kEncoderWidth, num_labels, 0);
    j->AddAuxInput(speech::kJointLayerName, kPredictionWidth);
    j->set_step([this](const std::vector<float>& in, const std::vector<float>& aux,
                       const std::vector<uint8_t>&, std::vector<float>* out) {
      uint32_t h = static_cast<uint32_t>(in[0]) * 2654435761u;
      for (int i = 0; i < kHistory; ++i) h = (h ^ static_cast<uint32_t>(aux[i])) * 16777619u;
      const std::vector<float>& row = rows[h % kRows];
      std::copy(row.begin(), row.end(), out->begin());
    });
    decoder = d.get();
    model = std::make_unique<speech::KefoRnnt>(std::move(d), std::move(j));
  }
  std::vector<std::vector<float>> rows;
  FakeInferenceRunner* decoder;
  std::unique_ptr<speech::KefoRnnt> model;
};

// The calling thread's CPU time and minor page faults (memory the heap
// handed back to the system and faulted in again shows as faults).
double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}
int64_t ThreadMinorFaults() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

void BM_ProcessFrame(benchmark::State& state) {
  const int beam = static_cast<int>(state.range(0));
  const int num_labels = static_cast<int>(state.range(1));
  Rnnt rnnt(num_labels);
  speech::BeamSearchOptions message;
  message.set_sos_id(kSos);
  message.set_beam_size(beam);
  speech::KefoBeamSearch search(speech::KefoBeamSearch::Options(message), rnnt.model.get());
  std::vector<std::vector<float>> frames(kFrames, std::vector<float>(kEncoderWidth, 0.0f));
  for (int t = 0; t < kFrames; ++t) frames[t][0] = static_cast<float>(t);

  double seconds = 0;
  double cpu_seconds = 0;
  int64_t faults = 0;
  int64_t total_frames = 0, pops = 0, prediction_calls = 0, joint_calls = 0, hits = 0;
  const int runs_before = rnnt.decoder->counters().runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ThreadCpuSeconds();
    const int64_t faults_start = ThreadMinorFaults();
    for (int t = 0; t < kFrames; ++t) search.ProcessFrame(frames[t]);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += ThreadCpuSeconds() - cpu_start;
    faults += ThreadMinorFaults() - faults_start;
    benchmark::DoNotOptimize(search.GetNBest());
    total_frames += kFrames;
    pops += search.pops();
    prediction_calls += search.prediction_calls();
    joint_calls += search.joint_calls();
    hits += search.prediction_hits();
    search.Reset();
  }
  const double frames_done = static_cast<double>(total_frames);
  state.counters["us_per_frame"] = seconds * 1e6 / frames_done;
  state.counters["cpu_us_per_frame"] = cpu_seconds * 1e6 / frames_done;
  state.counters["page_faults_per_frame"] = faults / frames_done;
  state.counters["pops_per_frame"] = pops / frames_done;
  state.counters["prediction_calls_per_frame"] = prediction_calls / frames_done;
  state.counters["joint_calls_per_frame"] = joint_calls / frames_done;
  state.counters["prediction_runs_per_frame"] =
      (rnnt.decoder->counters().runs - runs_before) / frames_done;
  state.counters["prediction_hit_rate"] = pops > 0 ? static_cast<double>(hits) / pops : 0.0;
}

BENCHMARK(BM_ProcessFrame)
    ->ArgNames({"beam", "labels"})
    ->ArgsProduct({{4, 8, 16}, {128, 1024, 4096}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
