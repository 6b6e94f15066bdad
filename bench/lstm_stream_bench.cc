// The LSTM compute stream of the engine library (older kefo build) on the
// acoustic-model sized network of the runner benchmarks, one core: the
// latency of ProcessData per 10 ms frame run frame by frame (median and
// 99th percentile, float and 8-bit), and the frame rate per segment with
// expected_sequence_length 100. The stream normalises its 40 inputs and
// applies priors over the 8,000 outputs, as an acoustic model does.
#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/kefo_bench_network.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/lstm/lstm_compute_stream.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace {

using kefo_bench::kInputs;
using kefo_bench::kOutputs;

// The network resource of a weight type, its prior, symbols and
// normalisation, built once.
vesko::ResourceManager* Manager() {
  // Built on the first call and never deleted, so the streams of both benchmarks can hold the
  // pointer for as long as they live.
  static vesko::ResourceManager* const manager = [] {
    auto* m = new vesko::ResourceManager();
    const std::string dir = "/tmp";
    for (int weight_type : {kefo::TYPE_FLOAT, kefo::TYPE_UINT8}) {
      // The weight type's number goes into both the file name and the resource name; Stream forms
      // the same "net" name to choose between the float and 8-bit networks.
      const std::string name = "lstm_stream_bench_" + std::to_string(weight_type) + ".kefo";
      const std::string bytes = kefo::testing::Write(kefo_bench::Network(weight_type));
      FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      // Closing flushes the buffered bytes, which must be in the file before BuildResource opens
      // it.
      std::fclose(f);
      vesko::ResourceDef def;
      google::protobuf::TextFormat::ParseFromString(
          "name: 'net" + std::to_string(weight_type) +
              "' classname: 'NeuralNetworkResource' params { "
              "[vesko.NeuralNetworkResourceParams.id] { filename: '" + name + "' } }",
          &def);
      const vesko::Res res = vesko::ResourceManager::BuildResource(def, {dir}, m);
      // This relies on BuildResource being done with the path when it returns.
      std::remove((dir + "/" + name).c_str());
      if (!res.ok()) std::fprintf(stderr, "network %d: %s\n", weight_type, res.Message());
    }
    auto* symbols = new nlp_fst::SymbolTable("outputs");
    auto* prior = new vesko::LstmPrior();
    for (int k = 0; k < kOutputs; ++k) {
      // Gives sil0, p1, p2 and so on to p7999. The symbol table and the prior use the same
      // strings, so a prior entry can be matched to its output by label.
      const std::string label = (k == 0 ? "sil" : "p") + std::to_string(k);
      symbols->AddSymbol(label, k);
      auto* entry = prior->add_label_prior();
      entry->set_label(label);
      // Cycles through 1 to 7 (output 6 gets 7, output 7 gets 1 again): positive, but not scaled
      // to sum to one.
      entry->set_prior(1.0f + k % 7);
    }
    auto* table = new lstm::MeanStdDev();
    // Means run from 0 to 3.9 and deviations from 1.00 to 1.39, so no deviation is zero.
    for (int i = 0; i < kInputs; ++i) {
      table->add_mean(0.1f * i);
      table->add_std_dev(1.0f + 0.01f * i);
    }
    // The shared_ptr takes ownership of the raw pointer. std::any gives a value back only as the
    // exact type stored, so the const in these three types matters. The names must match the
    // references in Stream.
    m->StoreResource("syms", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
    m->StoreResource("prior", std::any(std::shared_ptr<const vesko::LstmPrior>(prior)));
    m->StoreResource("ms", std::any(std::shared_ptr<const lstm::MeanStdDev>(table)));
    return m;
  }();
  return manager;
}

// Returns a stream ready for ProcessData, or null when Init fails, which the callers turn into a
// skipped benchmark. The manager is set before Init because the parameters refer to the network,
// prior, symbols and normalisation only by name.
std::unique_ptr<vesko::LstmComputeStream> Stream(int weight_type, int sequence_length) {
  auto stream = std::make_unique<vesko::LstmComputeStream>();
  stream->SetResourceManager(Manager());
  stream->set_name("lstm");
  vesko::Params params;
  // The text is parsed straight into the extension message, so its fields need no bracketed
  // extension name.
  google::protobuf::TextFormat::ParseFromString(
      "neural_network_config_ref: 'net" + std::to_string(weight_type) +
          "' lstm_prior_ref: 'prior' output_symbol_table_ref: 'syms' "
          "input_mean_stddev_ref: 'ms' silence_prior_deweight: 1 expected_sequence_length: " +
          std::to_string(sequence_length),
      params.MutableExtension(vesko::LstmComputeStreamParams::id));
  if (!stream->Init(params).ok()) return nullptr;
  return stream;
}

std::vector<vesko::FramePtr> Frames(int n) {
  std::vector<vesko::FramePtr> frames;
  for (int t = 0; t < n; ++t) {
    auto frame = std::make_shared<vesko::Frame>();
    frame->index = t;
    *frame->MutableFrame() = kefo::testing::RandomFloats(kInputs, 100 + t);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Frame by frame; an utterance end (not timed) every 500 frames.
void BM_ProcessDataLatency(benchmark::State& state) {
  const int weight_type = state.range(0);
  auto stream = Stream(weight_type, 1);
  if (stream == nullptr) {
    state.SkipWithError("Init failed");
    return;
  }
  // The same 500 frame objects are replayed for each utterance, so their indices start again at 0
  // after an utterance end.
  const auto frames = Frames(500);
  std::vector<double> ms;
  vesko::OutputQueue queue;
  size_t t = 0;
  for (auto _ : state) {
    // The library reports only an average over iterations; the percentiles need each call's own
    // time.
    const auto start = std::chrono::steady_clock::now();
    stream->ProcessData(frames[t], &queue);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    // Outside the sample just taken, though still inside the benchmark's own time and so in
    // frames/s.
    queue.clear();
    if (++t == frames.size()) {
      t = 0;
      // Keeps the utterance end out of the benchmark's time; the samples in ms exclude it already.
      state.PauseTiming();
      stream->ProcessSignal(std::make_shared<vesko::UtteranceEndSignal>(), &queue);
      queue.clear();
      state.ResumeTiming();
    }
  }
  // Sorting turns percentiles into positions: with 2,000 samples the median is element 1000 and
  // the 99th percentile element 1980.
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frames/s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessDataLatency)
    ->ArgNames({"uint8"})
    ->Arg(kefo::TYPE_FLOAT)
    ->Arg(kefo::TYPE_UINT8)
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Segments of 100 frames run as one sequence at their utterance end.
void BM_Segment(benchmark::State& state) {
  const int weight_type = state.range(0);
  // The expected length equals the number of frames sent before each utterance end, so a segment
  // fits one sequence.
  auto stream = Stream(weight_type, 100);
  if (stream == nullptr) {
    state.SkipWithError("Init failed");
    return;
  }
  const auto frames = Frames(100);
  vesko::OutputQueue queue;
  for (auto _ : state) {
    for (const auto& frame : frames) stream->ProcessData(frame, &queue);
    // Timed, unlike in the latency benchmark, because the segment's computation belongs to this
    // step.
    stream->ProcessSignal(std::make_shared<vesko::UtteranceEndSignal>(), &queue);
    benchmark::DoNotOptimize(queue.size());
    // Without this the outputs of all iterations would pile up in the queue.
    queue.clear();
  }
  state.counters["frames/s"] =
      benchmark::Counter(frames.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Segment)
    ->ArgNames({"uint8"})
    ->Arg(kefo::TYPE_FLOAT)
    ->Arg(kefo::TYPE_UINT8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
