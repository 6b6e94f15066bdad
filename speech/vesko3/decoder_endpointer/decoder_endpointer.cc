/*
 * Decides after each decoder event whether the utterance has ended and whether the audio stream
 * can close. Init merges the parameters, applies the requested endpointer mode and prepares
 * hotword handling; it has to run before the first event. ProcessDecoderEvent first brings the
 * remembered speech, transcript, cost and silence up to date and then runs its checks on them in a
 * fixed order. The first end found is kept in end_of_utterance_time_usec_, and from then on events
 * only settle when the stream closes.
 */
#include "speech/vesko3/decoder_endpointer/decoder_endpointer.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace {

// Has to match the whole text, so it accepts a transcript that ends with the hotword, whatever
// comes before it, but not one where a query follows.
constexpr char kOpenMicHotwordPattern[] =
    ".*((okay|hey|ok|Okay|Hey|Ok|OK) (zorbel|Zorbel) ?)+";
constexpr int32_t kOpenMicHotwordWaitTimeMs = 5000;

// The test for empty comes first because front() and back() are undefined on an empty view. A lone
// "<" is not a tag, since its last character is not ">".
bool IsTag(absl::string_view token) {
  return !token.empty() && token.front() == '<' && token.back() == '>';
}

bool IsDecoration(absl::string_view token) {
  return IsTag(token) || token == "{bckgrnd}";
}

}  // namespace

// Drops tags and the background marker, joins the rest with single spaces and lowers the case:
// "<s> Play {bckgrnd}  Music" becomes "play music". The pattern test in SilenceThresholdUsec sees
// this form.
std::string StripTranscriptDecorations(const std::string& text) {
  std::vector<absl::string_view> kept;
  for (absl::string_view token : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
    if (!IsDecoration(token)) kept.push_back(token);
  }
  return absl::AsciiStrToLower(absl::StrJoin(kept, " "));
}

// The order matters: session values override the resource's own, the endpointer mode overrides
// both, and the detector and pattern are made from the final parameters.
Res DecoderEndpointer::Init(const Params& params, const ResourceManager& resource_manager) {
  if (params.HasExtension(DecoderEndpointerParams::id)) {
    params_ = params.GetExtension(DecoderEndpointerParams::id);
  }
  // An absent extension yields the default message, so the reads below need no presence check.
  const RecognizerSessionParams& session = params.GetExtension(RecognizerSessionParams::id);
  if (session.has_decoder_endpointer_params()) {
    // Merging overrides only the single fields that the session sets. Repeated ones are appended,
    // so for a mode name listed twice the earlier wait time wins.
    params_.MergeFrom(session.decoder_endpointer_params());
  }
  preamble_mode_ = session.decode_and_drop_preamble_audio();

  use_new_hotword_detector_ = params_.use_new_hotword_detector_for_extension();
  if (use_new_hotword_detector_) params_.clear_hotword_regexp();

  // Needs the merged parameters, because it reads the wait-time table and the decoder silence
  // offset from them.
  ApplyEndpointerMode(session);

  // Comes after the new-detector reset on purpose: an open-mic query keeps
  // this pattern in every mode.
  if (session.is_open_mic_query()) {
    params_.set_hotword_regexp(kOpenMicHotwordPattern);
    params_.set_hotword_wait_time_ms(kOpenMicHotwordWaitTimeMs);
  }

  RETURN_IF_ERROR(CreateHotwordDetector(resource_manager));

  // The pattern never changes within a session, so it is compiled here and
  // not on every threshold test. A pattern that does not compile matches
  // nothing, as it would when compiled per call.
  hotword_pattern_.reset();
  // Without a pattern the pointer stays null, and SilenceThresholdUsec skips the hotword wait.
  if (params_.has_hotword_regexp()) {
    hotword_pattern_ = std::make_unique<RE2>(params_.hotword_regexp());
  }
  return Res();
}

// Sets the four silence limits from one wait time, and the offset is added only to the suffix
// limits. With a wait of 800 and an offset of 200, the acoustic and VAD limits are 800 and both
// suffix limits 1000. Equal suffix limits also mean that the sentence-end cost no longer moves the
// decoder's threshold.
void DecoderEndpointer::ApplyWaitTime(int32_t wait_time_ms) {
  params_.set_acoustic_min_suffix_silence_ms(wait_time_ms);
  params_.set_min_vad_silence_ms(wait_time_ms);
  params_.set_min_suffix_silence_ms(wait_time_ms + params_.decoder_silence_offset_ms());
  params_.set_max_suffix_silence_ms(wait_time_ms + params_.decoder_silence_offset_ms());
}

// Takes the first request context with a mode it can apply. If there is none, the parameters stay
// as merged and the flag stays false.
void DecoderEndpointer::ApplyEndpointerMode(const RecognizerSessionParams& session) {
  endpointer_mode_applied_ = false;
  for (const speech::common::RequestContext& context :
       session.recognition_context().request_context()) {
    if (context.type() != speech::common::RequestContext::ENDPOINTER ||
        !context.has_endpointer_context()) {
      continue;
    }
    const auto& endpointer = context.endpointer_context();
    // Tested before the table, so a table entry called "game" has no effect. The mode counts as
    // applied even if the context sets none of the limits.
    if (endpointer.endpointer_mode() == "game") {
      const auto& game = endpointer.game_context();
      if (game.has_initial_silence_timeout_ms()) {
        params_.set_min_silence_ms(game.initial_silence_timeout_ms());
      }
      if (game.has_wait_time_ms()) ApplyWaitTime(game.wait_time_ms());
      if (game.has_max_audio_length_ms()) {
        params_.set_max_frame_time_ms(game.max_audio_length_ms());
      }
      endpointer_mode_applied_ = true;
      return;
    }
    for (const auto& mode : params_.mode_to_wait_time()) {
      if (mode.name() == endpointer.endpointer_mode()) {
        ApplyWaitTime(mode.wait_time_ms());
        // While this flag is set, ProcessDecoderEvent ignores the verdict of the end-to-end model,
        // so the requested wait time decides.
        endpointer_mode_applied_ = true;
        return;
      }
    }
  }
}

// Chooses by precedence: a normalizer built from parameters, then a denormalizer resource, then
// the regex detector. Unless an error is returned, a detector exists afterwards, and IsOnlyHotword
// relies on that.
Res DecoderEndpointer::CreateHotwordDetector(const ResourceManager& resource_manager) {
  // The detector goes first because it may have been given a raw pointer to the normalizer.
  hotword_detector_.reset();
  hotword_normalizer_.reset();
  // The phone library's variant of the messages marks
  // use_hotword_normalizer_class deprecated; definitions that set it are
  // still honoured there.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  const bool use_normalizer_class = params_.use_hotword_normalizer_class();
#pragma clang diagnostic pop
  // Only this branch sets hotword_normalizer_, and UpdateSpeechAndTranscript uses it to decide
  // whether it can judge the hotword.
  if (use_normalizer_class && params_.has_hotword_normalizer_params()) {
    hotword_normalizer_ = speech::CreateHotwordNormalizer(params_.hotword_normalizer_params());
    hotword_detector_ =
        preamble_util::CreateDenormalizerHotwordDetector(nullptr, hotword_normalizer_.get());
    return Res();
  }
  if (params_.has_hotword_denormalizer_ref()) {
    const RuntimeNormalizer* denormalizer = nullptr;
    // A failed lookup fails Init, whereas a successful one that yields null falls through to the
    // regex detector.
    RETURN_IF_ERROR(resource_manager.GetResource(params_.hotword_denormalizer_ref(), &denormalizer));
    if (denormalizer != nullptr) {
      hotword_detector_ = preamble_util::CreateDenormalizerHotwordDetector(denormalizer, nullptr);
      return Res();
    }
  }
  hotword_detector_ = preamble_util::CreateRegexHotwordDetector();
  return Res();
}

// Checks run from the early hotword reject through the frame limit, decoder silence and the
// end-to-end model to acoustic silence. The info is written only when an end is emitted, so
// callers should read it only then.
Res DecoderEndpointer::ProcessDecoderEvent(
    const DecoderEvent& event, int32_t decoder_latency_ms, int64_t detected_time_usec,
    const std::vector<SilenceSegment>& segments, bool e2e_present, bool e2e_close,
    int64_t e2e_latency_ms, bool* close_the_stream, bool* emit_end_of_utterance,
    EndOfUtteranceInfo* end_of_utterance_info, int64_t audio_reset_ms) {
  CHECK(close_the_stream != nullptr);
  CHECK(emit_end_of_utterance != nullptr);
  CHECK(end_of_utterance_info != nullptr);
  bool& close = *close_the_stream;
  bool& emit = *emit_end_of_utterance;
  EndOfUtteranceInfo* info = end_of_utterance_info;
  // Cleared before the first return, so each early exit reports neither an end nor a close.
  close = false;
  emit = false;

  if (!event.has_end_time_usec()) {
    return Res(UNEXPECTED_INPUT, "decoder_event.end_time_usec field is not set.");
  }
  const int64_t end_time_usec = event.end_time_usec();

  // Zero means that no end has been found yet. Afterwards nothing more is emitted, and the stream
  // closes once the decoder reaches the stored time: with an end at 3,200,000 an event at
  // 3,000,000 keeps it open and one at 3,200,000 closes it.
  if (end_of_utterance_time_usec_ != 0) {
    close = end_time_usec >= end_of_utterance_time_usec_;
    return Res();
  }

  const int64_t t = end_time_usec / 1000;
  // Events before the gate are dropped without touching the remembered state. If the gate counts
  // from the preamble's end, nothing is judged until the reset time is known: a reset at 1500 plus
  // 300 drops events from 1 to 1799 ms.
  if (preamble_mode_) {
    int64_t gate = params_.min_decoded_time_ms();
    if (params_.has_min_decoded_time_after_preamble_end_ms()) {
      if (audio_reset_ms == 0) return Res();
      gate = audio_reset_ms + params_.min_decoded_time_after_preamble_end_ms();
    }
    if (t > 0 && t < gate) return Res();
  }

  // The three updates must come before the checks, which read the members they set and not only
  // the event.
  UpdateSentenceEndCost(event);
  UpdateExtendPhraseMatch(event);
  UpdateSpeechAndTranscript(event);

  const bool last_phone = params_.use_last_phone_duration();
  const bool has_measure =
      last_phone ? event.has_last_phone_to_end_ms() : event.has_silence_suffix_ms();
  if (has_measure) {
    silence_ms_ = last_phone ? event.last_phone_to_end_ms() : event.silence_suffix_ms();
    have_silence_ = true;
  } else if (!have_silence_) {
    // Until a first measurement arrives, all the time so far counts as silence. Later events
    // without one keep the last measured value.
    silence_ms_ = t;
  }

  if (preamble_mode_ && hotword_detector_ != nullptr && params_.enable_early_hotword_reject() &&
      params_.has_early_hotword_reject_ms() && t >= params_.early_hotword_reject_ms()) {
    // Removal works on a lowered copy and is compared with the lowered original. A comparison with
    // the raw transcript would take a mere change of case for a removed hotword.
    const std::string lowered = absl::AsciiStrToLower(event.transcript());
    std::string removed = lowered;
    Res res = hotword_detector_->RemoveHotword(&removed);
    if (res.IsError()) {
      // A failed removal proves nothing about the hotword, so the event goes on to the ordinary
      // checks.
      LOG(ERROR) << " Fail to remove preamble hotword. " << res;
    } else if (removed == lowered) {
      info->time_usec = end_time_usec;
      info->end_of_utterance_type = EndpointerEvent::EARLY_REJECT;
      close = true;
      emit = true;
      end_of_utterance_time_usec_ = end_time_usec;
      return Res();
    }
  }

  if (!emit) CheckMaxFrameTime(event, detected_time_usec, &close, &emit, info);
  if (!emit) CheckDecoderSilence(event, &close, &emit, info);

  if (e2e_present) {
    // While latency is below the limit and no endpointer mode applies, the model replaces the
    // acoustic check: the return comes even if it votes to go on. The block doesn't test emit, so
    // a model close also takes the place of a verdict from the two checks above.
    if (!endpointer_mode_applied_ && e2e_latency_ms < params_.min_decoder_latency_ms()) {
      if (e2e_close) {
        info->time_usec = end_time_usec;
#ifdef SPEECH_PHONE_RECOGNIZER
        // Value 6 under the phone recognizer's name.
        info->end_of_utterance_type = EndpointerEvent::DECODER_ENDPOINTER_MODEL;
#else
        info->end_of_utterance_type = EndpointerEvent::E2E_MODEL;
#endif
        close = true;
        emit = true;
        end_of_utterance_time_usec_ = end_time_usec;
      }
      return Res();
    }
  }

  if (!emit) CheckAcousticSilence(event, decoder_latency_ms, segments, &close, &emit, info);
  return Res();
}

// Keeps the cost from the last event without trailing silence, so it doesn't drift while the
// speaker pauses. An event without speech sets the largest cost, which leads to the long silence.
// An unset suffix reads as 0 and lets the cost through.
void DecoderEndpointer::UpdateSentenceEndCost(const DecoderEvent& event) {
  if (!event.has_contains_speech()) return;
  if (!event.contains_speech()) {
    sentence_end_cost_ = std::numeric_limits<float>::max();
  } else if (event.has_sentence_end_cost() && event.silence_suffix_ms() <= 0) {
    sentence_end_cost_ = event.sentence_end_cost();
  }
}

// An event that says nothing about speech keeps the earlier match. Phrases are compared as plain,
// case-sensitive prefixes, so "call" also matches "callback".
void DecoderEndpointer::UpdateExtendPhraseMatch(const DecoderEvent& event) {
  if (!event.has_contains_speech()) return;
  extend_phrase_match_ = false;
  for (const std::string& phrase : params_.transcript_params().extend_phrase()) {
    if (absl::StartsWith(event.transcript(), phrase)) {
      extend_phrase_match_ = true;
      break;
    }
  }
}

// The older path takes speech and transcript together, and an event without a speech verdict
// clears the transcript but keeps contains_speech_. With the new detector each field is updated on
// its own, and a missing one keeps its value.
void DecoderEndpointer::UpdateSpeechAndTranscript(const DecoderEvent& event) {
  if (!use_new_hotword_detector_) {
    if (!event.has_contains_speech()) {
      transcript_.clear();
      return;
    }
    contains_speech_ = event.contains_speech() && !event.transcript().empty() &&
                       !IsOnlyHotword(event.transcript());
    transcript_ = event.transcript();
    return;
  }
  if (event.has_contains_speech()) contains_speech_ = event.contains_speech();
  if (event.has_transcript()) {
    transcript_ = event.transcript();
    // Without a working hotword normalizer there is nothing to judge the
    // hotword by, and the decoder's own verdict stands.
    if (hotword_normalizer_ != nullptr &&
        !speech::HasSpeechAfterHotword(*hotword_normalizer_, transcript_, preamble_mode_)) {
      contains_speech_ = false;
    }
  }
}

// True in preamble mode if nothing but decorations is left once the hotword is removed; an empty
// rest counts too. A failed removal is logged and the text is judged as it then stands.
bool DecoderEndpointer::IsOnlyHotword(const std::string& transcript) const {
  if (!preamble_mode_) return false;
  std::string text = absl::AsciiStrToLower(transcript);
  Res res = hotword_detector_->RemoveHotword(&text);
  if (res.IsError()) {
    LOG(ERROR) << "[Res: " << res << "]" << "Fail to remove preamble hotword.";
  }
  for (absl::string_view token : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
    if (!IsDecoration(token)) return false;
  }
  return true;
}

// The rules apply in order: no speech, hotword, extending phrase, then the sentence-end cost. The
// widening to 64 bits comes before the multiplication, because a 32-bit product would overflow
// above 2,147,483 ms.
int64_t DecoderEndpointer::SilenceThresholdUsec(const std::string& transcript,
                                                bool contains_speech, bool extend_match,
                                                bool acoustic, float sentence_end_cost) const {
  if (!contains_speech) return int64_t{params_.min_silence_ms()} * 1000;
  if (hotword_pattern_ != nullptr &&
      RE2::FullMatch(StripTranscriptDecorations(transcript), *hotword_pattern_)) {
    return int64_t{params_.hotword_wait_time_ms()} * 1000;
  }
  if (extend_match) return int64_t{params_.max_suffix_silence_ms()} * 1000;

  const int64_t base =
      int64_t{acoustic ? params_.acoustic_min_suffix_silence_ms() : params_.min_suffix_silence_ms()} *
      1000;
  const int64_t long_silence = int64_t{params_.max_suffix_silence_ms()} * 1000;
  const float min_cost = params_.min_sentence_end_cost();
  const float max_cost = params_.max_sentence_end_cost();
  // Without a usable cost range there is one step at max_cost, which also keeps the division below
  // from getting a zero or negative divisor.
  if (!params_.has_min_sentence_end_cost() || max_cost <= min_cost) {
    return sentence_end_cost <= max_cost ? base : long_silence;
  }
  // Blends linearly between the two limits. With costs 1 to 3, a cost of 1.5 gives r = 0.25, so
  // limits of 500 ms and 1300 ms give 375,000 + 325,000 = 700,000.
  const float r = (sentence_end_cost - min_cost) / (max_cost - min_cost);
  // Written as a negation so that a NaN cost also ends up with the base limit.
  if (!(r > 0.0f)) return base;
  if (r >= 1.0f) return long_silence;
  const float blended = std::fmaf(1.0f - r, static_cast<float>(base),
                                  r * static_cast<float>(long_silence));
  return static_cast<int64_t>(blended);
}

// Measures the detected time, which may be ahead of the decoder. With a limit of 10,000 ms,
// 10,200,000 detected and the decoder at 9,800,000, the end is emitted now and a later event
// closes the stream. A limit of 0 turns the check off.
void DecoderEndpointer::CheckMaxFrameTime(const DecoderEvent& event, int64_t detected_time_usec,
                                          bool* close_the_stream, bool* emit,
                                          EndOfUtteranceInfo* info) {
  if (params_.max_frame_time_ms() == 0 ||
      detected_time_usec < int64_t{params_.max_frame_time_ms()} * 1000) {
    return;
  }
  end_of_utterance_time_usec_ = detected_time_usec;
  *emit = true;
  info->time_usec = detected_time_usec;
  info->end_of_utterance_type = EndpointerEvent::FRAME_TIME;
  if (event.end_time_usec() >= end_of_utterance_time_usec_) *close_the_stream = true;
}

void DecoderEndpointer::CheckDecoderSilence(const DecoderEvent& event, bool* close_the_stream,
                                            bool* emit, EndOfUtteranceInfo* info) {
  if (!params_.enable_decoder_endpointing()) return;
  const int64_t threshold = SilenceThresholdUsec(transcript_, contains_speech_,
                                                 extend_phrase_match_, false, sentence_end_cost_);
  // Silence that exactly equals the threshold is enough. The end is the event's own time, so the
  // stream can close at once.
  if (silence_ms_ * 1000 < threshold) return;
  end_of_utterance_time_usec_ = event.end_time_usec();
  *close_the_stream = true;
  *emit = true;
  info->time_usec = event.end_time_usec();
  info->silence_threshold_usec = threshold;
  info->end_of_utterance_type = EndpointerEvent::DECODER_SILENCE;
}

// Visits each segment without stopping at a hit, so the last one that qualifies supplies the info,
// while a close once set stays set.
void DecoderEndpointer::CheckAcousticSilence(const DecoderEvent& event,
                                             int32_t decoder_latency_ms,
                                             const std::vector<SilenceSegment>& segments,
                                             bool* close_the_stream, bool* emit,
                                             EndOfUtteranceInfo* info) {
  // A decoder this far behind can't be relied on for the threshold, so the segment check switches
  // to the purely acoustic limits.
  const bool lagging =
      params_.enable_acoustic_endpointing() && decoder_latency_ms > params_.min_decoder_latency_ms();
  for (const SilenceSegment& segment : segments) {
    int64_t time_usec = 0;
    int64_t threshold_usec = 0;
    int type = 0;
    if (!CheckSilenceSegment(event, segment, lagging, &time_usec, &threshold_usec, &type)) {
      continue;
    }
    *emit = true;
    info->time_usec = time_usec;
    info->silence_threshold_usec = threshold_usec;
    info->end_of_utterance_type = type;
    if (event.end_time_usec() >= end_of_utterance_time_usec_) *close_the_stream = true;
  }
}

// Returns true if the silence is long enough and then also stores the end of the utterance. The
// type may be set even when the result is false, so callers must go by the return value.
bool DecoderEndpointer::CheckSilenceSegment(const DecoderEvent& event,
                                            const SilenceSegment& segment, bool lagging,
                                            int64_t* time_usec, int64_t* threshold_usec,
                                            int* type) {
  // Speech resumed before the decoder's current time.
  if (!segment.open && segment.end_usec <= event.end_time_usec()) return false;
  int64_t threshold = 0;
  if (params_.enable_decoder_endpointing() && !lagging) {
    *type = EndpointerEvent::ACOUSTIC_SILENCE_USING_DECODER;
    threshold = SilenceThresholdUsec(transcript_, contains_speech_, extend_phrase_match_, true,
                                     sentence_end_cost_);
  } else {
    *type = EndpointerEvent::ACOUSTIC_SILENCE;
    threshold =
        int64_t{contains_speech_ ? params_.min_vad_silence_ms() : params_.min_silence_ms()} * 1000;
  }
  // Silence that starts with the audio has no speech before it, so the initial-silence limit
  // replaces the one just chosen; the type stays.
  if (segment.start_usec == 0) threshold = int64_t{params_.min_silence_ms()} * 1000;
  if (segment.end_usec - segment.start_usec < threshold) return false;
  // The close time uses the shorter of delay and threshold, the reported time the full threshold.
  // For a start at 2,000,000, a threshold of 800,000 and a delay of 300 ms, the stream may close
  // once the decoder reaches 2,300,000, while the reported end is 2,800,000.
  end_of_utterance_time_usec_ =
      segment.start_usec + std::min(int64_t{params_.close_the_stream_delay_ms()} * 1000, threshold);
  *time_usec = segment.start_usec + threshold;
  *threshold_usec = threshold;
  return true;
}

}  // namespace vesko
