/*
 * Turns a snapshot of logged session events into one RecognizerLog. CreateRecognizerLog runs four
 * passes over the same deque, for recognition results, audio or features, parameters and metadata,
 * and each fills its own fields. The recognition pass logs the results one by one, picks or merges
 * a final result, and derives the status from both. The parameter and metadata passes mostly copy
 * fields that are present, so a later item generally overrides an earlier one.
 */
#include "speech/vesko3/logs/log_creator-internal.h"

#include "base/logging.h"

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/confidence/extract_confidence.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/recognition_result_merger.h"
#include "speech/vesko3/frontend/frame_log.pb.h"
#include "speech/vesko3/logs/audio_encoding_converter.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"

namespace vesko {
namespace {

using speech::logs::RecognizerHypothesisLog;
using speech::logs::RecognizerLog;


// Optional fields are set only when present, so that an absent confidence stays distinguishable
// from a logged zero.
void CopyAlternates(const speech::common::RecognitionClientAlternates& from,
                    speech::logs::RecognizerAlternatesLog* to) {
  if (from.has_max_span_length()) to->set_max_span_length(from.max_span_length());
  if (from.has_unit()) to->set_unit(from.unit());
  for (const speech::common::AlternateSpan& span : from.span()) {
    speech::logs::AlternateSpan* log_span = to->add_span();
    log_span->set_start(span.start());
    log_span->set_length(span.length());
    if (span.has_confidence()) log_span->set_confidence(span.confidence());
    for (const speech::common::Alternate& alt : span.alternates()) {
      speech::logs::Alternate* log_alt = log_span->add_alternates();
      log_alt->set_text(alt.text());
      if (alt.has_confidence()) log_alt->set_confidence(alt.confidence());
    }
  }
}

void FillHypothesis(const Hypothesis& hyp, bool top,
                    RecognizerHypothesisLog* log) {
  const bool scrubbed = hyp.has_scrubbed_text();
  // Scrubbed text takes the place of the raw text, which is then not logged.
  if (scrubbed) {
    log->set_hypothesis(hyp.scrubbed_text());
    // Redacted means that scrubbing changed the text or that there is no raw text to compare with;
    // equal texts give false.
    log->set_is_redacted(!(hyp.has_text() && hyp.text() == hyp.scrubbed_text()));
  } else if (hyp.has_text()) {
    log->set_hypothesis(hyp.text());
  }
  if (hyp.has_prenorm_text()) {
    if (scrubbed) {
      // Producers never set both; the unscrubbed prenorm text is kept out of
      // the log so that the redaction holds.
      LOG(ERROR) << "Hypothesis has both scrubbed_text and prenorm_text; "
                    "prenorm_text is not logged";
    } else {
      log->set_prenorm_hypothesis(hyp.prenorm_text());
    }
  }
  if (hyp.has_confidence()) log->set_confidence(hyp.confidence());
  // The top hypothesis logs any source; the others log it only when its value is 1.
  if (hyp.has_augmentation_source() && (top || hyp.augmentation_source() == 1)) {
    log->set_augmentation_source(hyp.augmentation_source());
  }
  // Costs come from the hypothesis itself when it has a word alignment, otherwise from the phone
  // alignment; with neither, no cost is logged.
  if (hyp.has_word_align()) {
    log->set_recognizer_cost(hyp.total_cost());
    log->set_am_cost(hyp.am_cost());
    log->set_lm_cost(hyp.lm_cost());
    if (hyp.has_lm_cost_without_rescoring()) {
      log->set_lm_cost_without_rescoring(hyp.lm_cost_without_rescoring());
    }
    if (hyp.has_lm_cost_without_torv_boosting()) {
      log->set_lm_cost_without_torv_boosting(hyp.lm_cost_without_torv_boosting());
    }
  } else if (hyp.has_phone_align()) {
    log->set_recognizer_cost(hyp.phone_align().total_cost());
    log->set_am_cost(hyp.phone_align().am_cost());
    log->set_lm_cost(hyp.phone_align().lm_cost());
  }
}

void AddRecognitionEvents(const std::deque<Loggable>& snapshot,
                          RecognizerLog* log) {
  // These pointers refer into snapshot, which must stay unchanged while they are used.
  std::vector<const EndpointerEvent*> endpointer_events;
  std::vector<const RecognitionEvent*> recognition_events;
  for (const Loggable& item : snapshot) {
    if (item.HasExtension(EndpointerEvent::log_id)) {
      endpointer_events.push_back(&item.GetExtension(EndpointerEvent::log_id));
    }
    if (item.HasExtension(RecognitionEvent::log_id)) {
      recognition_events.push_back(&item.GetExtension(RecognitionEvent::log_id));
    }
  }
  // Leaves early, so no duration or top hypothesis is set here even if endpointer events were
  // found; the later passes still run.
  if (recognition_events.empty()) {
    log->set_recognizer_status(RecognizerLog::COMPLETE_NO_MATCH);
    return;
  }

  std::vector<const RecognitionResult*> results;
  const RecognitionResult* combined = nullptr;
  int64_t word_count = 0;
  double confidence_sum = 0;
  bool has_words = false;
  std::vector<std::string> phonemes;
  for (const RecognitionEvent* event : recognition_events) {
    // The last combined result wins; it is kept for the final result and adds no segment of its
    // own.
    if (event->has_combined_result()) combined = &event->combined_result();
    if (!event->has_result()) continue;
    const RecognitionResult& r = event->result();
    results.push_back(&r);
    speech::logs::RecognizerSegmentLog* segment = log->add_recognizer_segment();
    if (r.has_start_time_usec()) {
      // Microseconds to whole milliseconds, truncated: 1234567 becomes 1234.
      segment->set_relative_start_time_ms(
          static_cast<int32_t>(r.start_time_usec() / 1000));
    }
    if (r.has_end_time_usec()) {
      segment->set_relative_end_time_ms(
          static_cast<int32_t>(r.end_time_usec() / 1000));
    }
    for (int i = 0; i < r.hypothesis_size(); ++i) {
      const Hypothesis& h = r.hypothesis(i);
      FillHypothesis(h, i == 0, segment->add_hypothesis());
      // Confidence is averaged per word over all hypotheses, not just the top ones. Aligned words
      // that have a confidence count one each; without a word alignment, the hypothesis confidence
      // counts once per word. Two aligned words at 0.9 and 0.5 and a three-word hypothesis at 0.8
      // give (1.4 + 2.4) / 5 = 0.76.
      if (h.has_word_align()) {
        for (const AlignmentProto::Segment& s : h.word_align().segment()) {
          if (s.has_confidence()) {
            word_count += 1;
            confidence_sum += s.confidence();
          }
        }
      } else if (h.has_confidence()) {
        const int w = CountWords(h.has_prenorm_text() ? h.prenorm_text() : h.text());
        word_count += w;
        confidence_sum += static_cast<double>(w) * h.confidence();
      }
      // One word in any hypothesis of any segment is enough; the status at the end depends on it.
      if (CountWords(h.prenorm_text()) >= 1 || CountWords(h.text()) >= 1) {
        has_words = true;
      }
      if (h.has_alternates()) {
        // Index i is valid because each round of this loop has added exactly one hypothesis to the
        // segment.
        CopyAlternates(h.alternates(),
                       segment->mutable_hypothesis(i)->mutable_alternates());
      }
    }
    // Kept per segment as a fallback for a final result that has no phonemes.
    if (r.phoneme_size() > 0) phonemes.push_back(absl::StrJoin(r.phoneme(), " "));
  }
  for (const EndpointerEvent* event : endpointer_events) {
    // The time of the end-of-audio event serves as the full duration; with several such events the
    // last one stays.
    if (event->event_type() == EndpointerEvent::END_OF_AUDIO) {
      log->set_full_audio_duration_ms(
          static_cast<int32_t>(event->time_usec() / 1000));
    }
  }
  // Without counted words the field stays unset, which also avoids dividing by zero.
  if (word_count >= 1) {
    log->set_average_confidence(
        static_cast<float>(confidence_sum / static_cast<double>(word_count)));
  }

  RecognitionResult merged;
  const RecognitionResult* final_result = nullptr;
  // A combined result is used as it stands; merging the segments is the fallback. If that fails,
  // final_result stays null and the status becomes no match, but the segments logged above remain.
  if (combined != nullptr) {
    final_result = combined;
  } else if (!results.empty()) {
    RecognitionResultMerger merger;
    Res status = merger.Merge(results, &merged);
    if (status.ok()) {
      final_result = &merged;
    } else {
      LOG(WARNING) << "Failed to merge results for logging:\n" << status;
    }
  }

  if (final_result != nullptr) {
    const RecognitionResult& r = *final_result;
    // A nonspeech hypothesis stands in only when there are no ordinary ones and it has rank 0.
    const Hypothesis* top = nullptr;
    if (r.hypothesis_size() > 0) {
      top = &r.hypothesis(0);
    } else if (r.has_nonspeech_hypothesis() &&
               r.nonspeech_hypothesis().rank() == 0) {
      top = &r.nonspeech_hypothesis().hypothesis();
    }
    // Creates the message even when top stays null, so has_top_hypothesis below tells whether
    // there was a final result, not whether it had a hypothesis.
    RecognizerHypothesisLog* top_log = log->mutable_top_hypothesis();
    log->set_total_audio_duration_ms(
        static_cast<int32_t>((r.end_time_usec() - r.start_time_usec()) / 1000));
    if (top != nullptr) FillHypothesis(*top, true, top_log);
    std::vector<WordConfidence> records;
    // The two repeated fields grow together, so equal indexes belong to the same record.
    if (ExtractWordConfidences(r, &records)) {
      for (const WordConfidence& record : records) {
        top_log->add_word_confidence(static_cast<float>(record.confidence));
        top_log->add_word_lattice_posterior(
            static_cast<float>(record.lattice_posterior));
      }
    }
    // The phone library's messages mark rescoring_modified_lattice deprecated
    // and still carry it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    if (r.has_rescoring_modified_lattice()) {
      log->mutable_rescoring_log()->set_rescoring_modified_lattice(
          r.rescoring_modified_lattice());
    }
#pragma clang diagnostic pop
    if (r.phoneme_size() > 0) {
      log->set_phonemes(absl::StrJoin(r.phoneme(), " "));
    } else if (!phonemes.empty()) {
      log->set_phonemes(absl::StrJoin(phonemes, " "));
    }
    // Starts at 1 because hypothesis 0 is already logged as the top one.
    for (int i = 1; i < r.hypothesis_size(); ++i) {
      FillHypothesis(r.hypothesis(i), false, log->add_hypothesis());
    }
    if (r.has_top_hypothesis_contains_hotword()) {
      log->set_preamble_contains_hotword(r.top_hypothesis_contains_hotword());
    }
  }

  // Success needs a final result plus either a word seen in the segments or an augmentation source
  // on the top hypothesis; results with empty text and no such source are logged as no match.
  if (!log->has_top_hypothesis()) {
    log->set_recognizer_status(RecognizerLog::COMPLETE_NO_MATCH);
  } else if (has_words || log->top_hypothesis().has_augmentation_source()) {
    log->set_recognizer_status(RecognizerLog::COMPLETE_SUCCESS);
  } else {
    log->set_recognizer_status(RecognizerLog::COMPLETE_NO_MATCH);
  }
}

// The logged frames as features, all of the first frame's dimension; a
// frame of another dimension drops the features as a whole.
void AddFeatures(const std::deque<Loggable>& snapshot, RecognizerLog* log) {
  // Counts frames, not snapshot items, so that 0 marks the first frame whatever precedes it.
  int index = 0;
  for (const Loggable& item : snapshot) {
    if (!item.HasExtension(FrameLog::log_id)) continue;
    const FrameLog& frame = item.GetExtension(FrameLog::log_id);
    speech::logs::AudioFeatureLog* features = log->mutable_features();
    if (index == 0) {
      features->set_feature_type(speech::logs::AudioFeatureLog::FILTER_BANK);
      features->set_frame_dimension(frame.features_size());
    }
    if (frame.features_size() != features->frame_dimension()) {
      LOG(ERROR) << "FrameLog mismatched for frame: " << index;
      // Clearing also resets the dimension, so later frames would have nothing valid to be
      // compared with; the function returns instead.
      log->clear_features();
      return;
    }
    features->add_frame_data()->mutable_value()->Add(frame.features().begin(),
                                                     frame.features().end());
    ++index;
  }
}

// Frame-log mode records features in place of audio; the waveform and preamble are then not
// logged.
void AddAudio(bool frame_log_mode, const std::deque<Loggable>& snapshot,
              RecognizerLog* log) {
  if (frame_log_mode) {
    AddFeatures(snapshot, log);
    return;
  }
  std::string waveform;
  std::string preamble;
  for (const Loggable& item : snapshot) {
    // Pieces are joined in snapshot order, so the deque must hold them in the order they are to be
    // played.
    if (item.HasExtension(AudioEvent::log_id)) {
      waveform += item.GetExtension(AudioEvent::log_id).data();
    }
    if (item.HasExtension(PreambleEvent::log_id)) {
      preamble += item.GetExtension(PreambleEvent::log_id).data();
    }
  }
  if (!waveform.empty()) log->set_waveform(std::move(waveform));
  if (!preamble.empty()) log->set_encoded_preamble_waveform(std::move(preamble));
}

// The search values present in `search`.
void AddSearchValues(const speech::FstSearchParameter& search,
                     RecognizerLog* log) {
  if (search.has_max_arcs()) log->set_decoder_max_arcs(search.max_arcs());
  if (search.has_local_beam()) log->set_decoder_local_beam(search.local_beam());
  if (search.has_word_pen()) log->set_decoder_word_pen(search.word_pen());
  if (search.has_lm_weight()) log->set_decoder_lm_weight(search.lm_weight());
  if (search.has_gauss_selection_centroids()) {
    log->set_decoder_gaussian_selection_centroids(
        search.gauss_selection_centroids());
  }
}

void AddParams(const std::deque<Loggable>& snapshot, RecognizerLog* log) {
  for (const Loggable& item : snapshot) {
    if (!item.HasExtension(Params::log_id)) continue;
    const Params& params = item.GetExtension(Params::log_id);
    // The values inside DecoderParams are applied second, so they win over this extension where
    // both set a field.
    if (params.HasExtension(speech::FstSearchParameter::id)) {
      AddSearchValues(params.GetExtension(speech::FstSearchParameter::id), log);
    }
    if (params.HasExtension(DecoderParams::id) &&
        params.GetExtension(DecoderParams::id).has_fst_search_params()) {
      AddSearchValues(
          params.GetExtension(DecoderParams::id).fst_search_params(), log);
    }
    if (!params.HasExtension(RecognizerSessionParams::id)) continue;
    const RecognizerSessionParams& session =
        params.GetExtension(RecognizerSessionParams::id);
    // Read only after ConvertAudioEncoding has returned true and thereby written it.
    RecognizerLog::AudioEncodingType encoding;
    if (session.has_sample_rate()) log->set_sample_rate(session.sample_rate());
    // Set without a presence check, unlike the sample rate, so an absent count is logged as the
    // field's default.
    log->set_channel_count(session.channel_count());
    if (session.has_type() && ConvertAudioEncoding(session.type(), &encoding)) {
      log->set_audio_encoding(encoding);
    }
    if (session.has_preamble_sample_rate()) {
      log->set_preamble_sample_rate(session.preamble_sample_rate());
    }
    log->set_preamble_channel_count(session.preamble_channel_count());
    if (session.has_preamble_type() &&
        ConvertAudioEncoding(session.preamble_type(), &encoding)) {
      log->set_preamble_audio_encoding(encoding);
    }
  }
}

void AddMetaData(const std::deque<Loggable>& snapshot, RecognizerLog* log) {
  // Minus one means not seen. Start and end may come from different items, so the duration is
  // worked out after the loop.
  int64_t request_start = -1;
  int64_t request_end = -1;
  for (const Loggable& item : snapshot) {
    if (!item.HasExtension(LoggedMetaData::log_id)) continue;
    const LoggedMetaData& m = item.GetExtension(LoggedMetaData::log_id);
    if (m.has_utterance_id()) log->set_utterance_id(m.utterance_id());
    if (m.has_recognizer_context()) {
      *log->mutable_recognizer_context() = m.recognizer_context();
    }
    if (m.has_spoken_language()) log->set_spoken_language(m.spoken_language());
    // The first nonempty list is kept, in contrast to the single fields, where the last value
    // wins.
    if (log->additional_spoken_language_size() == 0) {
      *log->mutable_additional_spoken_language() = m.additional_spoken_language();
    }
    if (m.has_recognizer_language()) {
      log->set_recognizer_language(m.recognizer_language());
    }
    if (m.has_noise_suppressor_used()) {
      log->set_noise_canceler_enabled(m.noise_suppressor_used());
    }
    if (m.has_server_cluster()) log->set_server_cluster(m.server_cluster());
    if (m.has_server_machine_name()) {
      log->set_server_machine_name(m.server_machine_name());
    }
    if (m.has_personalization_enabled()) {
      log->set_personalization_enabled(m.personalization_enabled());
    }
    if (m.has_top_contact_enabled()) {
      log->set_top_contact_enabled(m.top_contact_enabled());
    }
    if (m.has_condition()) log->set_condition(m.condition());
    if (m.has_major_release()) log->set_major_release(m.major_release());
    if (m.has_release_candidate()) log->set_release_candidate(m.release_candidate());
    if (m.has_recognizer_name()) log->set_name(m.recognizer_name());
    if (m.has_recognizer_model_version()) {
      log->mutable_lang_pack()->set_recognizer_model_version(
          m.recognizer_model_version());
    }
    if (m.has_preamble_decoded()) log->set_preamble_decoded(m.preamble_decoded());
    if (m.has_acoustic_info_log()) {
      *log->mutable_acoustic_info_log() = m.acoustic_info_log();
    }
    if (m.has_hotword_preamble()) {
      *log->mutable_hotword_preamble() = m.hotword_preamble();
    }
#ifdef SPEECH_PHONE_RECOGNIZER
    // The phone recognizer's log carries these two as well.
    if (m.has_recognizer_languagepack_model_info_label_changelist()) {
      log->set_recognizer_languagepack_model_info_changelist(
          m.recognizer_languagepack_model_info_label_changelist());
    }
    if (m.has_denorm_log()) *log->mutable_denormalization_log() = m.denorm_log();
#endif
    if (m.has_request_start_time_ms()) request_start = m.request_start_time_ms();
    if (m.has_request_end_time_ms()) request_end = m.request_end_time_ms();
  }
  // An end time alone is ignored. A start of 1000 and an end of 1850 log a duration of 850 ms.
  if (request_start >= 1) {
    log->set_start_time_ms(request_start);
    if (request_end > 0) {
      log->set_request_duration_ms(
          static_cast<int32_t>(request_end - request_start));
    }
  }
}

}  // namespace

// Expects an empty log: repeated fields are appended to, and the status and the language list
// depend on what the log already holds. The passes write separate fields and do not read each
// other's, so their order does not affect the result.
void CreateRecognizerLog(bool frame_log_mode,
                         const std::deque<Loggable>& snapshot,
                         RecognizerLog* log) {
  AddRecognitionEvents(snapshot, log);
  AddAudio(frame_log_mode, snapshot, log);
  AddParams(snapshot, log);
  AddMetaData(snapshot, log);
}

}  // namespace vesko
