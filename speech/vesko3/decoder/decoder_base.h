// vesko::DecoderBase: the search-independent half of a decoder.
//
// It owns the decoder parameters, a small buffer of the newest frames that
// is the score cache's frame source, the word symbols, the partial-result
// stabiliser and the search inspector. It feeds frames to the search as soon
// as the score cache can score them and turns what the search reports (a
// DecoderResult) into partial results, final recognition results and decoder
// events. The search is reached only through the pure virtual operations,
// which a concrete decoder implements (FstDecoder).
//
// Calling order: construct (through DecoderRegistry), Init once, Reset
// before the first frame and after every final result; then AddFrame for
// every frame, DecodeAll at a flush, FinishSearch at the end of a segment,
// and GetResult / Make* whenever a result is wanted. One thread drives a
// decoder; nothing is locked.
#ifndef SPEECH_VESKO3_DECODER_DECODER_BASE_H_
#define SPEECH_VESKO3_DECODER_DECODER_BASE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder/stabilizer/stability_binner.h"
#include "speech/decoder/stabilizer/stabilizer.h"
#include "speech/decoder2/frame_score_window.h"
#include "speech/decoder2/inspector.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/decoder_result.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/frontend/base/frame.h"

namespace vesko {

class ResourceManager;

// Fills the silence fields of a decoder event from a phone alignment whose
// segments are in time order: silence_label marks silence, input label 0 a
// filler. Sets contains_speech, and for a non-empty alignment also
// last_segment_frames, silence_suffix_frames, last_phone_to_end_frames and
// num_phones.
void AnalyzeSilence(const speech::Alignment& phone_alignment,
                    int32_t silence_label, DecoderEvent* event);

class DecoderBase {
 public:
  // Frames of per-frame best scores the search statistics keep.
  static constexpr int32_t kSearchStatisticsFrames = 100000;

  DecoderBase();
  virtual ~DecoderBase();
  DecoderBase(const DecoderBase&) = delete;
  DecoderBase& operator=(const DecoderBase&) = delete;

  // --- Operations of the concrete decoder -------------------------------

  // End-of-segment processing of the search.
  virtual Res FinishSearch() = 0;
  // Normalises the parameters in place (old-style fields, referenced
  // parameter resources).
  virtual Res PrepareParams(const ResourceManager& manager,
                            DecoderParams* params) = 0;
  // Builds the search over the score cache (not owned).
  virtual Res InitDecoder(const ResourceManager& manager,
                          const DecoderParams& params,
                          speech::ScoreCacheInterface* score_cache) = 0;
  virtual void ResetSearch() = 0;
  // Decodes frame `frame` of the segment, whose time is frame_time ns.
  virtual Res DecodeFrame(int32_t frame, int64_t frame_time) = 0;
  // What the search reports now; final closes the paths. The caller owns it.
  // The result reads what it needs from the search when it is made, so it
  // stays valid while the search goes on; its GetLattice is null unless
  // with_lattice.
  virtual std::unique_ptr<DecoderResult> GetResult(bool final,
                                                   bool with_lattice) = 0;
  // Fills the silence fields of event from result; false when the decoder
  // cannot tell silence (the default).
  virtual bool FillSilenceInfo(DecoderResult* result, DecoderEvent* event);
  // Records in result what rescoring did to the lattice (may be null) of
  // the hypothesis text; the default does nothing. The phone recognizer's
  // results never record it: there the base does not call this.
  virtual void AnnotateRescoring(const std::string& text,
                                 const DecoderLattice* lattice,
                                 RecognitionResult* result);
  virtual bool UseStabilityBinner() const = 0;
  virtual bool PadPartialAlignment() const = 0;
  virtual bool UsesFloatScores(const DecoderParams& params) const = 0;

  // --- Driving the decoder ----------------------------------------------

  // Copies and normalises params, finds the score cache and the word
  // symbols, builds the search and the partial-result stabiliser. A null
  // manager, a missing or mistyped resource and bad parameters are error
  // statuses.
  Res Init(const ResourceManager* manager, const DecoderParams& params);
  // Starts a new segment: resets the search, the binner's history, the
  // frame buffer, the score cache and the frame counts and times.
  void Reset();
  // Buffers the frame (the oldest is dropped when the buffer is full) and
  // decodes every frame the score cache can score now.
  Res AddFrame(std::shared_ptr<const Frame> frame);
  // Decodes every buffered frame, the score cache flushing its last batch.
  Res DecodeAll();

  // --- Results ------------------------------------------------------------

  // Fills partial from result (fatal when null). False, with changed false,
  // when the result has no word alignment. changed tells whether the binned
  // partial text differs from the previous one (always true without a
  // binner).
  bool MakePartialResult(bool with_lattice, DecoderResult* result,
                         bool* changed, PartialResult* partial);
  // Fills recognition_result with the times, the lattice when asked for and
  // one hypothesis; false (times and lattice kept) when the result has no
  // alignment to take the hypothesis from.
  bool MakeRecognitionResult(DecoderResult* result,
                             RecognitionResult* recognition_result);
  // Whether MakeRecognitionResult reads the result's lattice: what final
  // results are asked for with.
  bool RecognitionResultUsesLattice() const {
    return params_.output_word_lattice() || params_.output_word_conf_features();
  }
  // The decoder event of now; result may be null.
  DecoderEvent MakeDecoderEvent(DecoderResult* result);

  // Replaces (and deletes) the search inspector; the concrete decoder hands
  // it to the search when it builds it.
  void SetInspector(std::unique_ptr<speech_decoder::Inspector> inspector);

  // --- Accessors ----------------------------------------------------------

  // The decoder time: ns of the most recently decoded frame.
  int64_t current_frame_time() const { return current_frame_time_; }
  int64_t first_frame_time() const { return first_frame_time_; }
  int32_t frames_decoded() const { return frames_decoded_; }
  // Whole ms between frames; -1 until two different frame times were seen.
  int32_t frame_period_ms() const { return frame_period_ms_; }
  const DecoderParams& params() const { return params_; }
  const nlp_fst::SymbolTable* word_symbols() const { return word_symbols_; }
  const std::set<int64_t>& non_display_labels() const {
    return non_display_labels_;
  }
  speech_decoder::Inspector* inspector() const { return inspector_.get(); }
  speech::ScoreCacheInterface* score_cache() const { return score_cache_; }
  const FrameBuffer* frame_buffer() const { return frame_buffer_.get(); }
  int32_t frame_buffer_size() const { return frame_buffer_size_; }
  const speech_decoder::FrameScoreWindow& search_statistics() const {
    return search_statistics_;
  }

 protected:
  // Filled by the search, read by the word-confidence features.
  speech_decoder::FrameScoreWindow* mutable_search_statistics() {
    return &search_statistics_;
  }

 private:
  // The partial-result stabiliser: the history extractor, the stabiliser and
  // an optional binner.
  struct PartialResultGenerator {
    speech::HistoryStabilization extractor;
    std::unique_ptr<speech::Stabilizer> stabilizer;
    std::unique_ptr<speech::StabilityBinner> binner;
  };

  Res CreateDeprecatedScoreCache(const ResourceManager& manager);
  // Decodes the frames the score cache reports ready.
  Res DecodeAvailable(bool flush);

  speech_decoder::FrameScoreWindow search_statistics_;
  DecoderParams params_;
  std::set<int64_t> non_display_labels_;
  std::unique_ptr<FrameBuffer> frame_buffer_;
  int32_t frame_buffer_size_ = 0;
  speech::ScoreCacheInterface* score_cache_ = nullptr;
  // Keeps a score-cache resource alive with the decoder.
  std::shared_ptr<speech::ScoreCacheInterface> shared_score_cache_;
  const nlp_fst::SymbolTable* word_symbols_ = nullptr;
  std::unique_ptr<speech::ScoreCacheInterface> owned_score_cache_;
  std::unique_ptr<PartialResultGenerator> partial_result_generator_;
  std::unique_ptr<speech_decoder::Inspector> inspector_;
  int32_t frames_decoded_ = 0;
  int64_t first_frame_time_ = 0;
  int64_t current_frame_time_ = 0;
  int32_t frame_period_ms_ = -1;
};

// The decoder factory, by decoder type.
using DecoderRegistry = speech::Registry<DecoderParams_DecoderType, DecoderBase>;

// A new decoder of the type (the caller owns it), or null when none is
// registered for it.
inline DecoderBase* CreateDecoder(DecoderParams_DecoderType type) {
  return DecoderRegistry::Instance::get()->Create(type);
}

}  // namespace vesko

// Registers decoder class X under a DecoderParams::DecoderType value, from
// X's source file, at namespace scope; a type registered before keeps its
// first decoder.
//   REGISTER_DECODER(::vesko::DecoderParams::FST_SEARCH, FstDecoder);
#define REGISTER_DECODER(type, X)                                          \
  static const ::speech::KeyedRegistrar<::vesko::DecoderParams_DecoderType, \
                                        ::vesko::DecoderBase, X>           \
      X##_decoder_registrar(type, ::speech::OnDuplicateKey::kKeepFirst,    \
                            __FILE__, __LINE__)

#endif  // SPEECH_VESKO3_DECODER_DECODER_BASE_H_
