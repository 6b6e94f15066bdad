// dual_search_bench: the dual search (KEFO_RNN_FST decoder graph) over the
// toy RNN-T tone recognizer of the dual-pass JVM test, through the C++
// recognizer API of the phone library.
//
//   dual_search_bench [SESSIONS [FILES_DIR [OPTIONS [STRATEGY [SECONDS]]]]]
//
// The networks, tables and audio are those rnnt_tone_files_writer writes
// (into FILES_DIR, or a fresh temporary directory); the pipeline is the JVM
// test's: front end, "RnntEncoderStream", and a "Decoder2Stream" over a
// word-piece "DynamicSubWordToWordFst". It is run with the search options
//   jvm test   local_beam 8, max_arcs 40, max_model_cost 8 (the test's own);
//   wide       local_beam 25, max_arcs 100000, max_model_cost 30, the
//              test's other options;
//   defaults   every FstSearchParams and DualSearchParams option at its
//              default but max_model_cost 30 (its default 0 is refused),
//              which recognizes all but the last word (kDefaultsNote says
//              why and what to set);
// each under both expansion strategies, on both utterances. Per run it
// prints the recognized text, the session's wall time and the decoder's
// time (timeline DECODER: the search per frame and the partial results),
// both as real-time factors, the session's CPU time (all its threads) as a
// real-time factor (steadier than wall times on a loaded machine), medians
// over SESSIONS sessions after one warm-up session, and a fingerprint of
// the partial and final results of the last session (equal fingerprints:
// equal results). OPTIONS and STRATEGY (e.g. "wide" BEST_FIRST) pick one
// row pair, and SECONDS cuts each utterance to its first SECONDS (for runs
// under valgrind, whose instruction counts are steadier than times on a
// loaded machine). Run it under "taskset -c N" for one core. A row whose
// first session takes more than kLongSession seconds is measured by that
// session alone (the defaults under best-first take about 20 s per
// utterance), so that the whole bench takes about a minute; a progress line
// on standard error names each row before it runs, and the last one gives
// the bench's wall time.
// Target: decoder RTF at most 0.1 with the defaults.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/vesko3/api/base_recognizer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "bench/timed_recognizer.h"
#include "google/protobuf/text_format.h"

namespace vesko {
namespace {

using Clock = std::chrono::steady_clock;
using speech::logs::timeline::BackendRecognizerEvent;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The JVM test's pipeline with `search` as the text of its search_params.
std::string PipelineText(const std::string& search) {
  return "resource { name: \"encoder\" classname: \"NeuralNetworkResource\""
         " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"encoder.kefo\" } } }\n"
         "resource { name: \"prediction\" classname: \"NeuralNetworkResource\""
         " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"prediction.kefo\" } } }\n"
         "resource { name: \"joint\" classname: \"NeuralNetworkResource\""
         " params { [vesko.NeuralNetworkResourceParams.id] { filename: \"joint.kefo\" } } }\n"
         "resource { name: \"norm\" classname: \"MeanStdDev\""
         " params { [vesko.ProtoParams.id] { filename: \"mean_std_dev.txt\" } } }\n"
         "resource { name: \"pieces\" classname: \"SymbolTable\""
         " params { [vesko.SymbolTableParams.id] { filename: \"pieces.txt\" } } }\n"
         "resource { name: \"base_words\" classname: \"SymbolTable\""
         " params { [vesko.SymbolTableParams.id] { filename: \"dual_base_words.txt\" } } }\n"
         "session_resource { name: \"score_cache\" classname: \"PassThroughScoreCache\""
         " params { [vesko.PassThroughScoreCacheParams.id] { } } }\n"
         "session_resource { name: \"words\" classname: \"AugmentedSymbolTable\""
         " params { [vesko.AugmentedSymbolTableParams.id] { symbol_table_ref: \"base_words\" } } }\n"
         "session_resource { name: \"graph\" classname: \"DynamicSubWordToWordFst\""
         " params { [vesko.SubWordToWordFstParams.id] { subword_symbols_ref: \"pieces\""
         " word_symbols_ref: \"words\" word_piece_model: true sequence_end: \"<s>\""
         " max_word_length: 20 } } }\n"
         "stream { name: \"input\" classname: \"AudioDecoderStream\" }\n"
         "stream { name: \"framer\" classname: \"Framer\" params { [vesko.FramerParams.id] {"
         " frame_size_ms: 25 frame_step_ms: 10 } } }\n"
         "stream { name: \"window\" classname: \"Window\" params { [vesko.WindowParams.id] {"
         " window_size_ms: 25 preemphasis: 0 window_type: BLACKMAN } } }\n"
         "stream { name: \"fft\" classname: \"Fft\" params { [vesko.FftParams.id] {"
         " input_length_ms: 25 } } }\n"
         "stream { name: \"filter_bank\" classname: \"FilterBank\" params {"
         " [vesko.FftParams.id] { input_length_ms: 25 }"
         " [vesko.FilterBankParams.id] { channel_count: 16 lower_band_limit: 125"
         " upper_band_limit: 3800 output_transform: OUTPUT_LOG } } }\n"
         "stream { name: \"encoder\" classname: \"RnntEncoderStream\" params {"
         " [vesko.RnntEncoderStreamParams.id] { encoder_network_ref: \"encoder\""
         " input_mean_std_dev_ref: \"norm\" } } }\n"
         "stream { name: \"recognition_events\" classname: \"Decoder2Stream\""
         " params { [vesko.DecoderParams.id] {"
         " score_cache_ref: \"score_cache\" symbol_table_ref: \"words\" partial_interval_ms: 50"
         " [vesko.FstDecoderParams.id] { decoder_fst_ref: \"graph\" decoder_graph_type: KEFO_RNN_FST"
         " search_params { score_type: FLOAT expand_decoder_graph: false response: WORD_LATTICE " +
         search +
         " } }"
         " [speech_decoder.KefoRnnFstDecoderParams.id] { sos_id: 1"
         " [speech_decoder.KefoRnntModelParams.id] { decoder_network_ref: \"prediction\""
         " joint_network_ref: \"joint\" } } } } }\n"
         "connect { from: \"input\" to: \"framer\" }\n"
         "connect { from: \"framer\" to: \"window\" }\n"
         "connect { from: \"window\" to: \"fft\" }\n"
         "connect { from: \"fft\" to: \"filter_bank\" }\n"
         "connect { from: \"filter_bank\" to: \"encoder\" }\n"
         "connect { from: \"encoder\" to: \"recognition_events\" }\n";
}

// Printed after the rows of the defaults. The word-piece graph emits a word
// when the next word's first piece is taken, or on its sequence-end arc
// ("<s>", input label 1), after which alone a path with words is final. The
// toy model never emits "<s>" (its cost is about 100), and with
// sentence_end_ilabel 0 the search takes no sequence-end arc at the end of
// the utterance either: no hypothesis is final, the search logs "No final
// state active" and gives the cheapest one, whose last word is still open.
constexpr char kDefaultsNote[] =
    "defaults: each text lacks its last word (\"No final state active\"): the word-piece\n"
    "  graph closes the last word, and reaches a final state, only on its sequence-end arc\n"
    "  (\"<s>\", input 1), which sentence_end_ilabel 0 never takes; sentence_end_ilabel: 1\n"
    "  gives every word\n";

std::string SearchOptions(const char* config, const char* strategy) {
  const std::string s = strategy;
  if (std::string(config) == "jvm test") {
    return "local_beam: 8 max_arcs: 40 [speech_decoder.DualSearchParams.id] { max_model_cost: 8"
           " max_relative_expansion_cost: 6 strategy: " + s +
           " sentence_end_ilabel: 1 max_labels: 6 }";
  }
  if (std::string(config) == "wide") {
    return "local_beam: 25 max_arcs: 100000 [speech_decoder.DualSearchParams.id] {"
           " max_model_cost: 30 max_relative_expansion_cost: 6 strategy: " + s +
           " sentence_end_ilabel: 1 max_labels: 6 }";
  }
  return "[speech_decoder.DualSearchParams.id] { max_model_cost: 30 strategy: " + s + " }";
}

class PcmReader : public AudioReader {
 public:
  explicit PcmReader(const std::string& pcm) : pcm_(pcm) {}
  int Read(char* buffer, int count) override {
    const size_t n = std::min(static_cast<size_t>(count), pcm_.size() - pos_);
    std::copy(pcm_.data() + pos_, pcm_.data() + pos_ + n, buffer);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  const std::string& pcm_;
  size_t pos_ = 0;
};

class FinalText : public RecognizerCallback {
 public:
  void handleRecognitionEvent(const RecognitionEvent& e) override {
    // The results the search gave, partial and final, as one fingerprint.
    results += e.partial_result().SerializeAsString();
    results += e.result().SerializeAsString();
    if (e.event_type() == RecognitionEvent::RECOGNITION_COMPLETED) {
      text = e.result().hypothesis_size() > 0 ? e.result().hypothesis(0).text() : "(none)";
    }
  }
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}
  std::string text;
  std::string results;
};

// Runs sessions like the recognizer and keeps each session's logger, whose
// timeline gives the decoder's time.
using bench::TimedRecognizer;

// Seconds past which one session is a row's whole measurement.
constexpr double kLongSession = 2.0;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

int Main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char pattern[] = "/tmp/dual_search_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  const std::string write = std::string(RNNT_TONE_FILES_WRITER) + " " + dir;
  if (std::system(write.c_str()) != 0) {
    std::fprintf(stderr, "cannot write the tone files into %s\n", dir.c_str());
    return 1;
  }
  {
    std::ofstream words(dir + "/dual_base_words.txt");
    words << "<eps>\t0\n";
  }
  std::vector<std::pair<std::string, std::string>> audio = {{"first.pcm", ""},
                                                            {"second.pcm", ""}};
  const double max_seconds = argc > 5 ? std::atof(argv[5]) : 0;
  for (auto& [name, pcm] : audio) {
    if (!ReadFile(dir + "/" + name, &pcm)) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
    if (max_seconds > 0) pcm.resize(std::min(pcm.size(), 2 * static_cast<size_t>(max_seconds * 16000)));
  }
  const auto bench_start = Clock::now();
  std::printf("%d sessions per run after a warm-up (medians); a run whose warm-up took over %g s"
              " is that one session\n",
              sessions, kLongSession);
  std::printf("%-9s %-22s %-10s %-14s %9s %9s %9s %9s %9s  %s\n", "options", "strategy",
              "audio", "text", "wall ms", "wall RTF", "dec ms", "dec RTF", "cpu RTF", "results");
  ResourceManager* manager = nullptr;
  std::unique_ptr<ResourceManager> owned;
  const std::string only_config = argc > 3 ? argv[3] : "";
  const std::string only_strategy = argc > 4 ? argv[4] : "";
  for (const char* config : {"jvm test", "wide", "defaults"}) {
    if (!only_config.empty() && only_config != config) continue;
    for (const char* strategy : {"BEST_FIRST", "ALL_LABEL_SYNCHRONOUS"}) {
      if (!only_strategy.empty() && only_strategy != strategy) continue;
      PipelineDef def;
      if (!google::protobuf::TextFormat::ParseFromString(
              PipelineText(SearchOptions(config, strategy)), &def)) {
        std::fprintf(stderr, "bad pipeline text\n");
        return 1;
      }
      if (manager == nullptr) {
        if (CreateResourceManagerFromDef(def, {dir}, &manager)) return 1;
        owned.reset(manager);
      }
      for (const auto& [name, pcm] : audio) {
        const double audio_seconds = static_cast<double>(pcm.size()) / 2 / 16000;
        TimedRecognizer recognizer(def, manager);
        FinalText text;
        recognizer.AddCallback(&text);
        RecognizerSessionParams params;
        params.set_sample_rate(16000);
        std::vector<double> wall, cpu, decoder;
        std::fprintf(stderr, "dual_search_bench: %s %s %s ...\n", config, strategy, name.c_str());
        for (int i = 0; i <= sessions; ++i) {
          PcmReader reader(pcm);
          recognizer.SetAudioReader(&reader);
          text.results.clear();
          const double cpu_start = CpuSeconds();
          const auto start = Clock::now();
          if (recognizer.Run(params, nullptr) != STATUS_SUCCESS) return 1;
          const double seconds = Seconds(Clock::now() - start);
          if (i == 0 && seconds <= kLongSession) continue;
          wall.push_back(seconds);
          cpu.push_back(CpuSeconds() - cpu_start);
          decoder.push_back(
              recognizer.StageTimes()[BackendRecognizerEvent::DECODER].first / 1e6);
          if (i == 0) break;
        }
        std::printf("%-9s %-22s %-10s %-14s %9.2f %9.4f %9.2f %9.4f %9.4f  %016llx\n", config,
                    strategy, name.c_str(), ("\"" + text.text + "\"").c_str(),
                    Median(wall) * 1e3, Median(wall) / audio_seconds, Median(decoder) * 1e3,
                    Median(decoder) / audio_seconds, Median(cpu) / audio_seconds,
                    static_cast<unsigned long long>(std::hash<std::string>()(text.results)));
        std::fflush(stdout);
      }
    }
    if (std::string(config) == "defaults") std::fputs(kDefaultsNote, stdout);
  }
  std::fprintf(stderr, "dual_search_bench: done in %.0f s\n", Seconds(Clock::now() - bench_start));
  return 0;
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) { return vesko::Main(argc, argv); }
