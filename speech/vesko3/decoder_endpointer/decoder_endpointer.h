// vesko::DecoderEndpointer: decides from the decoder's running view of the
// best hypothesis, and from the signal-level endpointer's silence segments,
// whether the utterance has ended, why, at what time, and when the decoder
// may stop.
//
// Five rules, tried per decoder event in this order: early rejection of
// preamble audio that does not start with the hotword, a maximum audio
// length, the decoder's own trailing silence, an end-to-end mic-closer
// verdict, and the acoustic silence segments. The first end of utterance
// fixes the stop time; later events only report whether the decoder has
// reached it, so at most one end of utterance is ever emitted.
//
// Init once per session, then ProcessDecoderEvent for every decoder event,
// all on the thread that reads the decoder endpointer stream.
#ifndef SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_H_
#define SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "re2/re2.h"
#include "speech/common/status.h"
#include "speech/text_norm/normalizers/hotword-normalizer.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/decoder_endpointer/preamble_util.h"
#include "speech/vesko3/decoder_endpointer/silence_segment.h"

namespace vesko {

class ResourceManager;

// What an end-of-utterance decision says; the caller presets it.
struct EndOfUtteranceInfo {
  int64_t time_usec = -1;
  int64_t silence_threshold_usec = -1;
  // A vesko.EndpointerEvent.EpType value; 0 while nothing was decided.
  int end_of_utterance_type = 0;
};

class DecoderEndpointer {
 public:
  DecoderEndpointer() = default;
  DecoderEndpointer(const DecoderEndpointer&) = delete;
  DecoderEndpointer& operator=(const DecoderEndpointer&) = delete;

  // Takes the DecoderEndpointerParams extension, the session's overrides and
  // request contexts, and builds the hotword detector. Fails only when
  // hotword_denormalizer_ref names no runtime normalizer.
  Res Init(const Params& params, const ResourceManager& resource_manager);

  // Judges one decoder event. The reader values (latency, detected time,
  // segments, end-to-end verdict) come from the caller. Sets the close flag
  // when the decoder should finish, and the emit flag with *info when an end
  // of utterance was decided by this call. UNEXPECTED_INPUT, with the state
  // unchanged, for an event without end_time_usec.
  Res ProcessDecoderEvent(const DecoderEvent& event, int32_t decoder_latency_ms,
                          int64_t detected_time_usec,
                          const std::vector<SilenceSegment>& segments, bool e2e_present,
                          bool e2e_close, int64_t e2e_latency_ms, bool* close_the_stream,
                          bool* emit_end_of_utterance, EndOfUtteranceInfo* info,
                          int64_t audio_reset_ms);

  // The decoder silence (microseconds) a hypothesis needs before its
  // utterance ends.
  int64_t SilenceThresholdUsec(const std::string& transcript, bool contains_speech,
                               bool extend_match, bool acoustic, float sentence_end_cost) const;

  const DecoderEndpointerParams& params() const { return params_; }
  // 0 until an end of utterance is decided (and also for one decided at 0).
  int64_t end_of_utterance_time_usec() const { return end_of_utterance_time_usec_; }
  bool contains_speech() const { return contains_speech_; }
  bool endpointer_mode_applied() const { return endpointer_mode_applied_; }
  const preamble_util::HotwordDetector* hotword_detector() const {
    return hotword_detector_.get();
  }

 private:
  // Applies the first endpointer request context that names a known mode.
  void ApplyEndpointerMode(const RecognizerSessionParams& session);
  // Sets the four wait-time thresholds from one wait time.
  void ApplyWaitTime(int32_t wait_time_ms);
  Res CreateHotwordDetector(const ResourceManager& resource_manager);

  void UpdateSentenceEndCost(const DecoderEvent& event);
  void UpdateExtendPhraseMatch(const DecoderEvent& event);
  void UpdateSpeechAndTranscript(const DecoderEvent& event);
  bool IsOnlyHotword(const std::string& transcript) const;

  void CheckMaxFrameTime(const DecoderEvent& event, int64_t detected_time_usec,
                         bool* close_the_stream, bool* emit, EndOfUtteranceInfo* info);
  void CheckDecoderSilence(const DecoderEvent& event, bool* close_the_stream, bool* emit,
                           EndOfUtteranceInfo* info);
  void CheckAcousticSilence(const DecoderEvent& event, int32_t decoder_latency_ms,
                            const std::vector<SilenceSegment>& segments,
                            bool* close_the_stream, bool* emit, EndOfUtteranceInfo* info);
  // Whether one segment ends the utterance; on yes sets the stop time and
  // the decision's time, threshold and type.
  bool CheckSilenceSegment(const DecoderEvent& event, const SilenceSegment& segment,
                           bool lagging, int64_t* time_usec, int64_t* threshold_usec,
                           int* type);

  DecoderEndpointerParams params_;
  float sentence_end_cost_ = std::numeric_limits<float>::max();
  bool contains_speech_ = false;
  std::string transcript_;
  int64_t end_of_utterance_time_usec_ = 0;
  bool extend_phrase_match_ = false;
  bool endpointer_mode_applied_ = false;
  bool use_new_hotword_detector_ = false;
  bool have_silence_ = false;
  int64_t silence_ms_ = 0;
  bool preamble_mode_ = false;
  std::unique_ptr<preamble_util::HotwordDetector> hotword_detector_;
  std::unique_ptr<speech::HotwordNormalizer> hotword_normalizer_;
  // hotword_regexp, compiled once by Init when it is set.
  std::unique_ptr<RE2> hotword_pattern_;
};

// The transcript without tag tokens and "{bckgrnd}", lower-cased.
std::string StripTranscriptDecorations(const std::string& text);

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_ENDPOINTER_DECODER_ENDPOINTER_H_
