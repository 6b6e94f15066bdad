// example_recognizer_bench: the example recognizer (synthetic sound words)
// through the C++ recognizer API on a long WAV file, its time split by stage
// from the pipeline's own timing.
//
//   example_recognizer_bench MODEL_DIR WAV [SESSIONS [DEFINITION...]]
//
// It runs each recognizer definition in MODEL_DIR in turn (by default the
// GMM one, example_recognizer.txt, then the DNN ones through the NN score
// cache and through the precompute stream, then the LSTM ones through the
// LSTM compute stream); the "decoder per frame" line is the acoustic
// scoring (GMM or NN score cache) with the search.
// Each session runs the definition's pipeline the
// way the recognizer does (reader -> "input", events to a callback), with
// a session logger of its own, and afterwards sums the timeline events the
// streams logged: FRAME_ARRIVED (the framer of the front end) and DECODER
// (per frame: scoring in the score cache, the search and partial results).
// The front end alone is timed on the same audio through the pipeline's
// "input" and "mfcc" streams (with the network stream of a definition that
// scores before the decoder, whose time is the difference), the session's
// score cache alone over the front end's frames when it scores them in the
// decoder (the rest of the decoder's time is the search), and the end of
// the session (decoding what is buffered, finishing the search, building
// the final result) as the time from the last audio byte read to the
// RECOGNITION_COMPLETED event, in
// sessions whose last two seconds of audio arrive in real time, and the
// serialization of the final event that the JNI layer adds. Run it
// under "taskset -c 0" for one core.
#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/api/base_recognizer.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"
#include "speech/vesko3/logs/logger.h"
#include "bench/timed_recognizer.h"
#include "tools/example_models.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace vesko {
namespace {

using Clock = std::chrono::steady_clock;
using speech::logs::timeline::BackendRecognizerEvent;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Hands out the PCM bytes as fast as they are asked for; with paced_bytes,
// the last paced_bytes arrive in real time (bytes_per_second), so that the
// pipeline has caught up when the last byte is read.
class PcmReader : public AudioReader {
 public:
  PcmReader(const std::string& pcm, size_t paced_bytes, double bytes_per_second)
      : pcm_(pcm), paced_bytes_(paced_bytes), bytes_per_second_(bytes_per_second) {}
  int Read(char* buffer, int count) override {
    const size_t n = std::min(static_cast<size_t>(count), pcm_.size() - pos_);
    if (n > 0 && pcm_.size() - pos_ <= paced_bytes_) {
      const size_t into_tail = pos_ - (pcm_.size() - paced_bytes_);
      if (into_tail == 0) tail_start_ = Clock::now();
      std::this_thread::sleep_until(
          tail_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(into_tail) / bytes_per_second_)));
    }
    std::memcpy(buffer, pcm_.data() + pos_, n);
    pos_ += n;
    if (n > 0 && pos_ == pcm_.size()) last_byte_ = Clock::now();
    return static_cast<int>(n);
  }
  Clock::time_point last_byte() const { return last_byte_; }

 private:
  const std::string& pcm_;
  const size_t paced_bytes_;
  const double bytes_per_second_;
  size_t pos_ = 0;
  Clock::time_point tail_start_, last_byte_;
};

class CompletionClock : public RecognizerCallback {
 public:
  void handleRecognitionEvent(const RecognitionEvent& e) override {
    if (e.event_type() == RecognitionEvent::RECOGNITION_COMPLETED) {
      completed = Clock::now();
      text = e.result().hypothesis_size() > 0 ? e.result().hypothesis(0).text() : "";
      // What the JNI layer does with every event before Java sees it.
      const auto start = Clock::now();
      bytes = e.SerializeAsString().size();
      serialize_seconds = Seconds(Clock::now() - start);
    }
  }
  void handleEndpointerEvent(const EndpointerEvent&) override {}
  void handleAudioLevelEvent(const AudioLevelEvent&) override {}
  void handleHotwordEvent(const HotwordEvent&) override {}

  Clock::time_point completed;
  std::string text;
  size_t bytes = 0;
  double serialize_seconds = 0;
};

// Runs sessions like the recognizer and keeps each session's logger.
using bench::TimedRecognizer;

// The front end's frames as a score cache's frame source.
class FrameList : public speech::FeatureInterface<float> {
 public:
  explicit FrameList(std::vector<std::vector<float>> frames) : frames_(std::move(frames)) {}
  int32_t NumFrames() const override { return static_cast<int32_t>(frames_.size()); }
  int32_t Dimension() const override {
    return frames_.empty() ? 0 : static_cast<int32_t>(frames_[0].size());
  }
  int32_t StartFrame() const override { return 0; }
  int32_t EndFrame() const override { return NumFrames(); }
  float FramePeriod() const override { return 0.01f; }
  int32_t GetFrame(int32_t k, std::vector<float>* out) const override {
    *out = frames_[k];
    return 0;
  }
  int32_t GetFrame(int32_t k, int32_t, std::vector<float>* out) const override {
    return GetFrame(k, out);
  }
  int32_t GetFramePointer(int32_t k, const float** out) const override {
    *out = frames_[k].data();
    return 0;
  }
  int32_t GetFrameWithRegressionClass(int32_t k, int32_t, const float** out) const override {
    return GetFramePointer(k, out);
  }
  float GetChannelValue(int32_t, int32_t) const override { return 0; }
  int32_t NumChannels() const override { return 1; }

 private:
  std::vector<std::vector<float>> frames_;
};

// The session's score cache alone over the front end's frames: every
// state's cost of every frame, in the decoder's calling order; seconds, or
// a negative value when the cache cannot be built or reads the frames of a
// stream other than the front end's.
double TimeScoreCache(const PipelineDef& def, ResourceManager* manager,
                      const std::vector<std::vector<float>>& features) {
  ResourceManager session;
  session.set_parent(manager);
  const ResourceDef* cache_def = nullptr;
  for (const ResourceDef& r : def.session_resource()) {
    if (r.name() == "score_cache") cache_def = &r;
  }
  if (cache_def == nullptr ||
      !ResourceManager::BuildSessionResource(*cache_def, Params(), &session).ok()) {
    return -1;
  }
  std::any holder;
  if (!session.GetResource("score_cache", &holder).ok()) return -1;
  const auto* cache_ptr = std::any_cast<std::shared_ptr<speech::ScoreCacheInterface>>(&holder);
  if (cache_ptr == nullptr || *cache_ptr == nullptr) return -1;
  speech::ScoreCacheInterface* cache = cache_ptr->get();
  if (cache->IsPassThrough()) return -1;
  FrameList frames(features);
  cache->SetFeatureSource(&frames);
  cache->Reset();
  const bool integer = cache->UsesIntegerScores();
  const auto start = Clock::now();
  const int32_t ready = cache->NumFramesReady(true, frames.NumFrames());
  const int32_t states = cache->NumStates();
  double sum = 0;
  for (int32_t t = 0; t < ready; ++t) {
    cache->SetCurrentFrame(t);
    for (int32_t s = 0; s < states; ++s) {
      sum += integer ? cache->GetIntegerScore(t, s) : cache->GetScore(t, s);
    }
  }
  const double seconds = Seconds(Clock::now() - start);
  cache->SetFeatureSource(nullptr);
  return sum == sum ? seconds : -1;
}

// Runs the recognizer of dir/definition and prints its figures.
int RunDefinition(const std::string& dir, const std::string& definition,
                  const WavAudio& wav, int sessions) {
  const double audio_seconds =
      static_cast<double>(wav.pcm.size()) / 2 / wav.sample_rate / wav.channels;
  PipelineDef def;
  Res status = ReadTextProto(dir + "/" + definition, &def);
  ResourceManager* manager = nullptr;
  if (!status.ok() ||
      CreateResourceManagerFromDef(def, {dir}, &manager)) {
    std::fprintf(stderr, "cannot load %s/%s\n", dir.c_str(), definition.c_str());
    return 1;
  }
  std::printf("%s\n", definition.c_str());
  std::unique_ptr<ResourceManager> owned(manager);

  // The front end alone: the definition's "input" and "mfcc" streams.
  PipelineDef front;
  for (const StreamDef& s : def.stream()) {
    if (s.name() == "input" || s.name() == "mfcc") *front.add_stream() = s;
  }
  ConnectionDef* c = front.add_connect();
  c->set_from("input");
  c->set_to("mfcc");
  FrontendRun run;
  run.def = &front;
  run.output_stream = "mfcc";
  run.chunk_bytes = ZorbelRecognizer::kAudioChunkBytes;
  std::vector<double> front_seconds;
  int64_t frames = 0;
  std::vector<std::vector<float>> features;
  for (int i = 0; i < sessions; ++i) {
    frames = 0;
    features.clear();
    const auto start = Clock::now();
    status = RunFrontend(run, wav, [&frames, &features](const Frame& frame) {
      ++frames;
      features.push_back(frame.GetFrame());
      return Res();
    });
    front_seconds.push_back(Seconds(Clock::now() - start));
    if (!status.ok()) {
      std::fprintf(stderr, "front end: %s\n", status.ToString().c_str());
      return 1;
    }
  }

  // A network stream between the front end and the decoder (the NN
  // precompute and LSTM definitions): the front end with it, timed the same
  // way, less the front end alone, is its scoring time.
  std::string scorer;
  for (const ConnectionDef& connect : def.connect()) {
    if (connect.from() == "mfcc" && connect.to() != "decoder") scorer = connect.to();
  }
  std::vector<double> scored_seconds, scorer_seconds;
  if (!scorer.empty()) {
    PipelineDef scored = front;
    *scored.mutable_resource() = def.resource();
    for (const StreamDef& s : def.stream()) {
      if (s.name() == scorer) *scored.add_stream() = s;
    }
    ConnectionDef* to_scorer = scored.add_connect();
    to_scorer->set_from("mfcc");
    to_scorer->set_to(scorer);
    FrontendRun scored_run = run;
    scored_run.def = &scored;
    scored_run.output_stream = scorer;
    scored_run.resource_dirs = {dir};
    // Each run with the network follows a run of the front end alone, so
    // that the two see the same machine load; the stream's time is the
    // median of the per-pair differences.
    for (int i = 0; i < sessions; ++i) {
      auto start = Clock::now();
      status = RunFrontend(run, wav, [](const Frame&) { return Res(); });
      const double alone = Seconds(Clock::now() - start);
      if (!status.ok()) return 1;
      start = Clock::now();
      status = RunFrontend(scored_run, wav, [](const Frame&) { return Res(); });
      scored_seconds.push_back(Seconds(Clock::now() - start));
      scorer_seconds.push_back(scored_seconds.back() - alone);
      if (!status.ok()) {
        std::fprintf(stderr, "%s: %s\n", scorer.c_str(), status.ToString().c_str());
        return 1;
      }
    }
  }

  // The score cache in the decoder (GMM or NN) alone, when it scores the
  // front end's frames itself.
  std::vector<double> cache_seconds;
  for (int i = 0; scorer.empty() && i < sessions; ++i) {
    const double seconds = TimeScoreCache(def, manager, features);
    if (seconds < 0) break;
    cache_seconds.push_back(seconds);
  }

  TimedRecognizer recognizer(def, manager);
  CompletionClock clock;
  recognizer.AddCallback(&clock);
  RecognizerSessionParams params;
  params.set_sample_rate(static_cast<float>(wav.sample_rate));
  params.set_channel_count(wav.channels);
  const double bytes_per_second = 2.0 * wav.sample_rate * wav.channels;
  std::vector<double> wall, decoder, framer, finish, serialize;
  for (int i = 0; i <= sessions; ++i) {  // session 0 warms up
    PcmReader reader(wav.pcm, 0, bytes_per_second);
    recognizer.SetAudioReader(&reader);
    const auto start = Clock::now();
    if (recognizer.Run(params, nullptr) != STATUS_SUCCESS) return 1;
    const auto end = Clock::now();
    if (i == 0) continue;
    wall.push_back(Seconds(end - start));
    const auto stages = recognizer.StageTimes();
    auto stage = [&stages](BackendRecognizerEvent::Type type) {
      const auto it = stages.find(type);
      return it == stages.end() ? 0.0 : static_cast<double>(it->second.first) / 1e6;
    };
    decoder.push_back(stage(BackendRecognizerEvent::DECODER));
    framer.push_back(stage(BackendRecognizerEvent::FRAME_ARRIVED));
  }
  // The last two seconds in real time, through the recognizer the JNI layer
  // uses: from the last byte read to the final result.
  ZorbelRecognizer zr;
  zr.AddCallback(&clock);
  zr.Init(def, manager);
  for (int i = 0; i < sessions; ++i) {
    PcmReader reader(wav.pcm, static_cast<size_t>(2 * bytes_per_second), bytes_per_second);
    zr.SetAudioReader(&reader);
    speech::logs::RecognizerLog log;
    if (zr.Run(params, &log) != STATUS_SUCCESS) return 1;
    finish.push_back(Seconds(clock.completed - reader.last_byte()));
    serialize.push_back(clock.serialize_seconds);
  }
  // Word errors against the rendered script when WAV is the benchmark audio
  // the generator writes (an edit distance over words).
  std::vector<int32_t> script;
  const example_models::Utterance rendered = example_models::RenderBenchAudio(&script);
  const bool same_audio =
      rendered.samples.size() * 2 == wav.pcm.size() &&
      std::memcmp(rendered.samples.data(), wav.pcm.data(), wav.pcm.size()) == 0;
  if (same_audio) {
    std::vector<std::string> ref, hyp;
    for (const int32_t w : script) ref.push_back(example_models::ExampleInventory().words[w].name);
    for (size_t at = 0; at < clock.text.size();) {
      const size_t space = std::min(clock.text.find(' ', at), clock.text.size());
      if (space > at) hyp.push_back(clock.text.substr(at, space - at));
      at = space + 1;
    }
    std::vector<size_t> row(hyp.size() + 1), next(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
      next[0] = i;
      for (size_t j = 1; j <= hyp.size(); ++j) {
        next[j] = std::min({row[j] + 1, next[j - 1] + 1,
                            row[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      }
      row.swap(next);
    }
    std::printf("rendered %zu words, recognized %zu, word errors %zu\n", ref.size(),
                hyp.size(), row[hyp.size()]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("audio %.1f s, %lld frames; %d sessions (medians); recognized: %.60s...\n",
              audio_seconds, static_cast<long long>(frames), sessions,
              clock.text.c_str());
  auto line = [&](const char* what, double seconds) {
    std::printf("  %-52s %9.2f ms  RTF %.5f  %7.2f us/frame\n", what, seconds * 1e3,
                seconds / audio_seconds, seconds * 1e6 / static_cast<double>(frames));
  };
  line("whole session (wall)", median(wall));
  line("front end alone (input + mfcc streams)", median(front_seconds));
  line("  of it the framer (timeline FRAME_ARRIVED)", median(framer));
  if (!scored_seconds.empty()) {
    const std::string with = "front end + network stream \"" + scorer + "\"";
    line(with.c_str(), median(scored_seconds));
    line("  of it the network stream (acoustic scoring)", median(scorer_seconds));
  }
  line("decoder per frame: scoring + search (timeline DECODER)", median(decoder));
  if (!cache_seconds.empty()) {
    line("  the score cache alone (every state of every frame)", median(cache_seconds));
  }
  std::printf("  %-52s %9.3f ms (min %.3f, max %.3f)\n",
              "last audio byte read -> final result (paced tail)", median(finish) * 1e3,
              *std::min_element(finish.begin(), finish.end()) * 1e3,
              *std::max_element(finish.begin(), finish.end()) * 1e3);
  std::printf("  %-52s %9.3f ms (%zu bytes)\n", "serializing the final event (done by the JNI layer)",
              median(serialize) * 1e3, clock.bytes);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: example_recognizer_bench MODEL_DIR WAV [SESSIONS [DEFINITION...]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int sessions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  WavAudio wav;
  Res status = ReadWavFile(argv[2], &wav);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  // The GMM recognizer, then the neural ones, unless definitions are given.
  std::vector<std::string> definitions = {"example_recognizer.txt",
                                          "example_dnn_recognizer.txt",
                                          "example_dnn_u8_recognizer.txt",
                                          "example_dnn_precompute_recognizer.txt",
                                          "example_lstm_recognizer.txt",
                                          "example_lstm_u8_recognizer.txt"};
  if (argc > 4) definitions.assign(argv + 4, argv + argc);
  for (const std::string& definition : definitions) {
    if (RunDefinition(dir, definition, wav, sessions) != 0) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) { return vesko::Main(argc, argv); }
