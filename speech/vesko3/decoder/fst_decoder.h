// vesko::FstDecoder: the decoder over the frame-synchronous FST search.
//
// It normalises the decoder parameters (old-style fields and messages are
// translated into the current ones, referenced parameter resources are
// fetched), loads the decoder graph, the HMM list, the silence label and the
// rescoring LM, configures the search, forwards every frame to it and wraps
// what it reports into FstDecoderResult objects. Registered in the decoder
// registry under FST_SEARCH.
#ifndef SPEECH_VESKO3_DECODER_FST_DECODER_H_
#define SPEECH_VESKO3_DECODER_FST_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/decoder2/decoder_graph.h"
#include "speech/decoder2/epsilon_words.h"
#include "speech/decoder2/fst_search.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/vesko3/decoder/decoder_base.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/std_compose_replace_state_mapper.h"

namespace vesko {

// What the FST search reported at one moment. The search reuses its traces
// once it collects garbage or goes on, so the result reads them when it is
// made: the best path's segments always, the lattice when asked for. It
// then owns all its data and may outlive later frames and the search.
class FstDecoderResult : public DecoderResult {
 public:
  FstDecoderResult(const nlp_fst::SymbolTable* word_symbols,
                   int32_t frames_decoded, int32_t frame_period_ms,
                   int32_t word_label_position,
                   const speech_decoder::FstSearchResult& search_result,
                   bool with_lattice);

  // A copy of the "vector" lattice that the search's backtrace wrote when the
  // result was made; null when it was made without one or the backtrace
  // wrote none.
  std::unique_ptr<DecoderLattice> GetLattice() override;
  // The best path's segments; null without one.
  std::unique_ptr<speech::Alignment> BuildPhoneAlignment() override;
  // The search keeps no state alignment: always null.
  std::unique_ptr<speech::Alignment> BuildStateAlignment() override;

 private:
  std::unique_ptr<speech::Alignment> phone_alignment_;
  std::unique_ptr<nlp_fst::VectorFst<nlp_fst::StdLatticeArc>> lattice_;
};

class FstDecoder : public DecoderBase {
 public:
  FstDecoder();
  // The search goes first: it borrows everything else.
  ~FstDecoder() override;

  Res FinishSearch() override;
  Res PrepareParams(const ResourceManager& manager,
                    DecoderParams* params) override;
  Res InitDecoder(const ResourceManager& manager, const DecoderParams& params,
                  speech::ScoreCacheInterface* score_cache) override;
  // The search's reset. In the phone recognizer, with enable_resume_search,
  // a reset within reset_period_ms of frame time since the last full one
  // (any, below 1) resumes the search instead; the first is always full.
  void ResetSearch() override;
  Res DecodeFrame(int32_t frame, int64_t frame_time) override;
  std::unique_ptr<DecoderResult> GetResult(bool final, bool with_lattice) override;
  // The silence analysis of the result's phone alignment; false without a
  // silence label or a phone alignment.
  bool FillSilenceInfo(DecoderResult* result, DecoderEvent* event) override;
  // Whether the rescoring LM changed the lattice, when it can tell.
  void AnnotateRescoring(const std::string& text, const DecoderLattice* lattice,
                         RecognitionResult* result) override;
  bool UseStabilityBinner() const override { return true; }
  bool PadPartialAlignment() const override { return true; }
  // False only for integer search scores.
  bool UsesFloatScores(const DecoderParams& params) const override;

  virtual std::unique_ptr<speech_decoder::FstSearch> CreateSearch();
  virtual std::unique_ptr<speech_decoder::StdComposeReplaceStateMapper>
  CreateStateMapper(const nlp_fst::StdFst& decoder_fst);

  // -1 when there is none.
  int32_t silence_label() const { return silence_label_; }
  const speech::HmmList* hmm_list() const { return hmm_list_; }
  const speech_decoder::EpsilonWordSet& epsilon_words() const {
    return epsilon_words_;
  }
  speech_decoder::FstSearch* search() const { return search_.get(); }
  speech_decoder::RescoringComponents* rescoring() const {
    return rescoring_.get();
  }
  const speech_decoder::StdComposeReplaceStateMapper* state_mapper() const {
    return state_mapper_.get();
  }

 private:
  Res InitHmmList(const ResourceManager& manager, const DecoderParams& params);
  void FindStateLabels();
  Res InitSilenceLabel(const ResourceManager& manager,
                       const FstDecoderParams& fst_params);
  Res InitSearch(const FstDecoderParams& fst_params,
                 speech::ScoreCacheInterface* score_cache);

  std::unique_ptr<speech_decoder::FstSearch> search_;
  std::unique_ptr<speech_decoder::DecoderGraph> decoder_graph_;
  std::unique_ptr<speech_decoder::RescoringComponents> rescoring_;
  std::unique_ptr<speech_decoder::RescoringReachability> rescoring_reachability_;
  std::unique_ptr<speech_decoder::StdComposeReplaceStateMapper> state_mapper_;
  const speech::HmmList* hmm_list_ = nullptr;
  // The lowest and highest acoustic-state label of the HMM list, checked
  // against the score cache's states at the first frame, when every cache
  // knows how many it scores.
  int32_t min_state_label_ = 0;
  int32_t max_state_label_ = -1;
  bool state_labels_checked_ = false;
  speech_decoder::EpsilonWordSet epsilon_words_;
  int32_t silence_label_ = -1;
  int32_t word_label_position_ = -1;
  // The phone recognizer's resumed search: whether it is enabled, its
  // period, the newest frame's time and the time of the last full reset
  // (frame times, nanoseconds); nothing can be resumed before a full reset.
  // Only the phone library's build of the decoder reads them.
  [[maybe_unused]] bool resume_search_ = false;
  [[maybe_unused]] int64_t reset_period_ms_ = 0;
  [[maybe_unused]] int64_t last_frame_time_ = 0;
  [[maybe_unused]] int64_t last_reset_time_ = 0;
  [[maybe_unused]] bool reset_once_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_FST_DECODER_H_
