// Test decoders whose "search" reads the answer off the frames: channel 0,
// value 0 of a frame is the word label heard in it (0 = silence, a negative
// value makes DecodeFrame fail). The phone alignment of a result has one
// segment per run of equal labels: input label kSilencePhone for silence,
// kSpeechPhone with the word as output label for a word. The lattice is the
// chain of the words ending in a final weight that holds the frame count, so
// two results have equal lattices exactly when their words and frame counts
// are equal.
#ifndef SPEECH_VESKO3_DECODER_TESTING_SCRIPTED_DECODER_H_
#define SPEECH_VESKO3_DECODER_TESTING_SCRIPTED_DECODER_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/decoder_base.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace testing {

constexpr int32_t kSilencePhone = 1;
constexpr int32_t kSpeechPhone = 2;

class ScriptedResult : public DecoderResult {
 public:
  // Without with_lattice, GetLattice is null, as for a real decoder's result
  // made without one.
  ScriptedResult(const nlp_fst::SymbolTable* symbols, std::vector<int> labels,
                 int32_t frame_period_ms, bool with_lattice = true)
      : DecoderResult(symbols, static_cast<int32_t>(labels.size()),
                      frame_period_ms, 0),
        labels_(std::move(labels)),
        with_lattice_(with_lattice) {}

  std::unique_ptr<DecoderLattice> GetLattice() override {
    if (!with_lattice_) return nullptr;
    auto lattice = std::make_unique<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>>();
    int state = lattice->AddState();
    lattice->SetStart(state);
    for (const speech::Segment& s : Phones()) {
      if (s.olabel == 0) continue;
      const int next = lattice->AddState();
      lattice->AddArc(state, nlp_fst::StdLatticeArc(s.olabel, s.olabel,
                                                    nlp_fst::StdLatticeWeight::One(), next));
      state = next;
    }
    // The final weight carries the frame count, so that a result over more
    // frames has another lattice.
    const int32_t frames = static_cast<int32_t>(labels_.size());
    lattice->SetFinal(state, nlp_fst::StdLatticeWeight(0, 0, frames, frames));
    return lattice;
  }
  std::unique_ptr<speech::Alignment> BuildPhoneAlignment() override {
    if (labels_.empty()) return nullptr;
    auto alignment = std::make_unique<speech::Alignment>();
    alignment->word_label_position = AlignmentProto::WORD_INITIAL;
    for (const speech::Segment& s : Phones()) alignment->AddSegment(s);
    return alignment;
  }
  std::unique_ptr<speech::Alignment> BuildStateAlignment() override {
    return nullptr;
  }

 private:
  std::vector<speech::Segment> Phones() const {
    std::vector<speech::Segment> segments;
    for (size_t t = 0; t < labels_.size(); ++t) {
      if (t == 0 || labels_[t] != labels_[t - 1]) {
        speech::Segment s;
        s.start = static_cast<int32_t>(t);
        s.ilabel = labels_[t] == 0 ? kSilencePhone : kSpeechPhone;
        s.olabel = labels_[t];
        segments.push_back(s);
      }
      segments.back().end = static_cast<int32_t>(t + 1);
    }
    return segments;
  }

  std::vector<int> labels_;
  bool with_lattice_;
};

class ScriptedDecoder : public DecoderBase {
 public:
  Res FinishSearch() override {
    ++finish_calls;
    return Res();
  }
  Res PrepareParams(const ResourceManager&, DecoderParams*) override {
    return Res();
  }
  Res InitDecoder(const ResourceManager&, const DecoderParams& params,
                  speech::ScoreCacheInterface*) override {
    init_params = params;
    return Res();
  }
  void ResetSearch() override {
    labels_.clear();
    ++resets;
  }
  Res DecodeFrame(int32_t frame, int64_t) override {
    std::vector<float> values;
    frame_buffer()->GetFrame(frame, &values);
    const int label = values.empty() ? 0 : static_cast<int>(values[0]);
    if (label < 0) return Res(GENERIC_STREAM_FAILURE, "scripted search failure");
    labels_.push_back(label);
    return Res();
  }
  std::unique_ptr<DecoderResult> GetResult(bool, bool with_lattice) override {
    return std::make_unique<ScriptedResult>(word_symbols(), labels_,
                                            frame_period_ms(), with_lattice);
  }
  bool FillSilenceInfo(DecoderResult* result, DecoderEvent* event) override {
    const speech::Alignment* phones = result->GetPhoneAlignment();
    if (phones == nullptr) return false;
    AnalyzeSilence(*phones, kSilencePhone, event);
    return true;
  }
  bool UseStabilityBinner() const override { return use_binner; }
  bool PadPartialAlignment() const override { return false; }
  bool UsesFloatScores(const DecoderParams&) const override { return true; }

  bool use_binner = false;
  int finish_calls = 0;
  int resets = 0;
  DecoderParams init_params;

 private:
  std::vector<int> labels_;
};

// A session resource manager with what a scripted decoder needs: "logger",
// a pass-through "score_cache" and the word symbols "words" (<epsilon>, then
// w1, w2, ... for labels 1, 2, ...).
class ScriptedDecoderResources {
 public:
  explicit ScriptedDecoderResources(int num_words = 9) {
    manager.StoreResource(
        "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(logger)));
    std::shared_ptr<speech::ScoreCacheInterface> cache =
        std::make_shared<speech::PassThroughScoreCache>(1.0f);
    manager.StoreResource("score_cache", std::any(cache));
    auto symbols = std::make_shared<nlp_fst::SymbolTable>("words");
    symbols->AddSymbol("<epsilon>", 0);
    for (int w = 1; w <= num_words; ++w) symbols->AddSymbol("w" + std::to_string(w), w);
    manager.StoreResource(
        "words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
  }

  std::shared_ptr<Logger> logger = std::make_shared<Logger>(-1);
  ResourceManager manager;
};

// A frame at t * period_ms whose first value is label.
inline std::shared_ptr<Frame> LabelFrame(int t, int label, int period_ms = 10) {
  auto frame = std::make_shared<Frame>();
  frame->index = t;
  frame->timestamp = static_cast<int64_t>(t) * period_ms * 1000000;
  frame->channels[0] = {static_cast<float>(label)};
  return frame;
}

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_TESTING_SCRIPTED_DECODER_H_
