// The decoder stream's cost over the search it drives. A word loop of 1,000
// words (random pronunciations of 3 to 8 phones in a prefix tree, 3-state
// HMMs) is searched over 60 s of 10 ms frames of fixed-seed pass-through
// costs, twice:
//   - the search alone: the FST decoder given every frame, its current best
//     result taken every 50 ms, the final result at the end;
//   - the "Decoder" stream with default parameters over the same frames.
// Prints the frames per second of each, the microseconds per frame that the
// stream adds, and the milliseconds from the last frame handed to the
// stream to the RECOGNITION_COMPLETED event out of it. A plain program: run
// it in a Release build.
#include <any>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/word_loop.h"
#include "google/protobuf/text_format.h"
#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/decoder_stream.h"
#include "speech/vesko3/decoder/fst_decoder.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/logs/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

constexpr int32_t kPhones = 40;
constexpr int32_t kStates = 3 * (kPhones + 1);
constexpr int32_t kWords = 1000;
constexpr int32_t kFrames = 6000;  // 60 s

std::vector<std::shared_ptr<const vesko::Frame>> Frames() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f);
  std::vector<std::shared_ptr<const vesko::Frame>> frames;
  for (int32_t t = 0; t < kFrames; ++t) {
    auto frame = std::make_shared<vesko::Frame>();
    frame->index = t;
    frame->timestamp = static_cast<int64_t>(t) * 10000000;
    frame->SetDimension(kStates);
    for (float& v : frame->channels[0]) v = cost(random);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Hands out the frames, then END_OF_STREAM; notes when the last frame left.
class FrameStream : public vesko::InputStream {
 public:
  explicit FrameStream(const std::vector<std::shared_ptr<const vesko::Frame>>* frames)
      : frames_(frames) {}
  vesko::Res Read(vesko::ObjectPtr* out) override {
    if (next_ == frames_->size()) return vesko::Res(vesko::END_OF_STREAM);
    *out = (*frames_)[next_++];
    if (next_ == frames_->size()) last_frame_out = Clock::now();
    return vesko::Res();
  }
  Clock::time_point last_frame_out;

 private:
  const std::vector<std::shared_ptr<const vesko::Frame>>* frames_;
  size_t next_ = 0;
};

struct Resources {
  Resources() {
    manager.StoreResource("logger", std::any(std::make_shared<const std::shared_ptr<vesko::Logger>>(
                                        std::make_shared<vesko::Logger>(
                                            vesko::Logger::kDefaultByteLimit))));
    std::shared_ptr<speech::ScoreCacheInterface> cache =
        std::make_shared<speech::PassThroughScoreCache>(1.0f);
    manager.StoreResource("score_cache", std::any(cache));
    manager.StoreResource("graph",
                          std::any(std::shared_ptr<const nlp_fst::StdFst>(
                              bench::WordLoop(kPhones, kWords))));
    manager.StoreResource("hmms",
                          std::any(std::shared_ptr<const speech::HmmList>(
                              std::make_shared<bench::PhoneHmms>(kPhones))));
    auto words = std::make_shared<nlp_fst::SymbolTable>("words");
    words->AddSymbol("<epsilon>", 0);
    for (int32_t w = 1; w <= kWords; ++w) words->AddSymbol("w" + std::to_string(w), w);
    manager.StoreResource("words",
                          std::any(std::shared_ptr<const nlp_fst::SymbolTable>(words)));
  }
  vesko::ResourceManager manager;
};

constexpr char kDecoderParams[] =
    "score_cache_ref: 'score_cache' symbol_table_ref: 'words' "
    "[vesko.FstDecoderParams.id] { decoder_fst_ref: 'graph' hmm_list_ref: 'hmms' "
    "search_params { } }";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The search alone; returns its seconds, or a negative value on failure.
double SearchAlone(const std::vector<std::shared_ptr<const vesko::Frame>>& frames,
                   std::string* text) {
  Resources resources;
  vesko::DecoderParams params;
  google::protobuf::TextFormat::ParseFromString(kDecoderParams, &params);
  vesko::FstDecoder decoder;
  if (decoder.Init(&resources.manager, params).IsError()) return -1;
  decoder.Reset();
  const Clock::time_point start = Clock::now();
  int64_t last_result = 0;
  for (const auto& frame : frames) {
    if (decoder.AddFrame(frame).IsError()) return -1;
    if ((decoder.current_frame_time() - last_result) / 1000000 >= 50) {
      decoder.GetResult(false, false);
      last_result = decoder.current_frame_time();
    }
  }
  if (decoder.DecodeAll().IsError() || decoder.FinishSearch().IsError()) return -1;
  std::unique_ptr<vesko::DecoderResult> result =
      decoder.GetResult(true, decoder.RecognitionResultUsesLattice());
  vesko::RecognitionResult recognition;
  decoder.MakeRecognitionResult(result.get(), &recognition);
  const double seconds = Seconds(Clock::now() - start);
  *text = recognition.hypothesis_size() > 0 ? recognition.hypothesis(0).text() : "";
  return seconds;
}

// The "Decoder" stream; returns its seconds and the completion latency.
double Stream(const std::vector<std::shared_ptr<const vesko::Frame>>& frames,
              double* latency_ms, int* partials, std::string* text) {
  Resources resources;
  vesko::Params params;
  google::protobuf::TextFormat::ParseFromString(
      kDecoderParams, params.MutableExtension(vesko::DecoderParams::id));
  vesko::Decoder stream;
  stream.SetResourceManager(&resources.manager);
  if (stream.Init(params).IsError()) return -1;
  auto upstream = std::make_shared<FrameStream>(&frames);
  if (stream.Connect(upstream).IsError()) return -1;
  const Clock::time_point start = Clock::now();
  *partials = 0;
  for (;;) {
    vesko::ObjectPtr out;
    const vesko::Res res = stream.Read(&out);
    if (res.IsError()) return -1;
    const auto* event =
        dynamic_cast<const vesko::MessageObject<vesko::RecognitionEvent>*>(out.get());
    if (event == nullptr) continue;
    if (event->message().event_type() == vesko::RecognitionEvent::RECOGNITION_COMPLETED) {
      const Clock::time_point end = Clock::now();
      *latency_ms = 1000 * Seconds(end - upstream->last_frame_out);
      const auto& result = event->message().result();
      *text = result.hypothesis_size() > 0 ? result.hypothesis(0).text() : "";
      return Seconds(end - start);
    }
    if (event->message().has_partial_result()) ++*partials;
  }
}

}  // namespace

int main() {
  const std::vector<std::shared_ptr<const vesko::Frame>> frames = Frames();
  std::string search_text;
  std::string stream_text;
  double latency_ms = 0;
  int partials = 0;
  // One warm-up run of each, then the measured runs side by side.
  SearchAlone(frames, &search_text);
  Stream(frames, &latency_ms, &partials, &stream_text);
  const double search = SearchAlone(frames, &search_text);
  const double stream = Stream(frames, &latency_ms, &partials, &stream_text);
  if (search < 0 || stream < 0) {
    std::fprintf(stderr, "decoding failed\n");
    return 1;
  }
  std::printf("frames: %d (%d s), words in the loop: %d\n", kFrames, kFrames / 100, kWords);
  std::printf("search alone:   %9.0f frames/s  (%.1f us/frame)\n", kFrames / search,
              1e6 * search / kFrames);
  std::printf("Decoder stream: %9.0f frames/s  (%.1f us/frame, %d partial results)\n",
              kFrames / stream, 1e6 * stream / kFrames, partials);
  std::printf("added by the stream: %.1f us/frame\n", 1e6 * (stream - search) / kFrames);
  std::printf("last frame in to RECOGNITION_COMPLETED out: %.2f ms\n", latency_ms);
  std::printf("same hypothesis: %s (%zu characters)\n",
              search_text == stream_text ? "yes" : "NO", stream_text.size());
  return search_text == stream_text ? 0 : 1;
}
