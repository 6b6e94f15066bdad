/*
 * Decides when the decoder's current hypothesis is sent out as a preliminary result, and later
 * recognizes a result that merely repeats it. MaybeEmit judges ordinary decoder events and
 * CheckOnFlush handles a flush; both build the result through MakePreliminaryResult, which records
 * its lattice, end time and, in hypothesis-change mode, its text. Unchanged and IsSubmit compare
 * later events with that record until Reset clears it.
 */
#include "speech/vesko3/decoder/preliminary_result_generator.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "speech/vesko3/decoder/decoder_base.h"

namespace vesko {

// A threshold of 0 or less turns the silence rule off. A null decoder aborts here, so the other
// methods use decoder_ without checking it.
PreliminaryResultGenerator::PreliminaryResultGenerator(const DecoderParams& params,
                                                       DecoderBase* decoder)
    : params_(params),
      decoder_(CHECK_NOTNULL(decoder)),
      use_silence_threshold_(params.preliminary_result_silence_threshold_ms() > 0),
      use_last_phone_duration_(params.preliminary_result_use_last_phone_duration()),
      use_hypothesis_change_(params.preliminary_result_use_hypothesis_change()) {}

void PreliminaryResultGenerator::Reset() {
  last_lattice_.clear();
  last_text_.clear();
  // Zero means that no preliminary result has been made yet; Unchanged tests for it.
  last_end_time_ = 0;
}

// This must choose its field by the same flag as SilenceLength, or the presence check would vouch
// for a different value from the one compared.
bool PreliminaryResultGenerator::HasSilenceField(const DecoderEvent& event) const {
  return use_last_phone_duration_ ? event.has_last_phone_to_end_ms()
                                  : event.has_silence_suffix_ms();
}

int32_t PreliminaryResultGenerator::SilenceLength(const DecoderEvent& event) const {
  return use_last_phone_duration_ ? event.last_phone_to_end_ms()
                                  : event.silence_suffix_ms();
}

// Without hypothesis-change mode, an event is unchanged if its trailing silence covers all the
// time since the last result. If that result ended at 2000 ms and the event ends at 2300 ms, 300
// ms have passed: a silence of 300 counts as unchanged, one of 200 as changed.
bool PreliminaryResultGenerator::Unchanged(const DecoderEvent& event) const {
  if (use_hypothesis_change_) return event.transcript() == last_text_;
  if (last_end_time_ == 0) return false;
  // Whole ms since the end of the last preliminary result; a time before it
  // wraps to a huge value and so counts as changed.
  const uint64_t since_ms =
      static_cast<uint64_t>(event.end_time_usec() * 1000 - last_end_time_) / 1000000;
  const int32_t silence = SilenceLength(event);
  // The sign is checked first because a negative silence cast to unsigned would be huge and make
  // every event look unchanged.
  return silence >= 0 && since_ms <= static_cast<uint64_t>(silence);
}

bool PreliminaryResultGenerator::MakePreliminaryResult(DecoderResult* result,
                                                       RecognitionEvent* event) {
  if (result == nullptr) return false;
  // Built aside, so that a failure leaves the event as it was (a flush event
  // may already carry a partial result).
  RecognitionResult made;
  if (!decoder_->MakeRecognitionResult(result, &made)) return false;
  // Recorded only once the result is built, so a failure keeps the previous record. It must also
  // precede the Swap below, which leaves the event's old result in made.
  last_lattice_ = made.lattice_fst();
  last_end_time_ = made.end_time_usec() * 1000;
  if (use_hypothesis_change_) {
    last_text_ = made.hypothesis_size() > 0 ? made.hypothesis(0).text() : "";
  }
  event->set_status(STATUS_SUCCESS);
  event->set_event_type(RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT);
  event->mutable_result()->Swap(&made);
  return true;
}

bool PreliminaryResultGenerator::MaybeEmit(const DecoderEvent& decoder_event,
                                           RecognitionEvent* event) {
  bool emit;
  if (!custom_check_) {
    // With a threshold of 500, a silence of 480 emits nothing and 500 does. A custom check
    // replaces this threshold rather than adding to it.
    emit = use_silence_threshold_ && HasSilenceField(decoder_event) &&
           decoder_event.contains_speech() &&
           SilenceLength(decoder_event) >=
               params_.preliminary_result_silence_threshold_ms() &&
           !Unchanged(decoder_event);
  } else {
    emit = decoder_event.contains_speech() && custom_check_(decoder_event) &&
           !Unchanged(decoder_event) &&
           (use_hypothesis_change_ || SilenceLength(decoder_event) > 0);
  }
  if (!emit) return false;
  std::unique_ptr<DecoderResult> result = decoder_->GetResult(
      /*final=*/true, decoder_->RecognitionResultUsesLattice());
  return MakePreliminaryResult(result.get(), event);
}

bool PreliminaryResultGenerator::CheckOnFlush(RecognitionEvent* event) {
  std::unique_ptr<DecoderResult> result = decoder_->GetResult(
      /*final=*/true, decoder_->RecognitionResultUsesLattice());
  // With neither rule active, a flush goes straight to building a result. Otherwise no silence
  // threshold applies, but a repeat is still held back.
  if (use_silence_threshold_ || custom_check_) {
    const DecoderEvent decoder_event = decoder_->MakeDecoderEvent(result.get());
    if (Unchanged(decoder_event)) return false;
    // Only an event that explicitly reports no speech stops the flush; one that leaves the field
    // unset goes on.
    if (decoder_event.has_contains_speech() && !decoder_event.contains_speech()) {
      return false;
    }
  }
  return MakePreliminaryResult(result.get(), event);
}

bool PreliminaryResultGenerator::IsSubmit(const DecoderEvent& decoder_event,
                                          RecognitionEvent* event) {
  if (!event->has_result()) return false;
  bool submit;
  if (!use_hypothesis_change_ && (use_silence_threshold_ || custom_check_) &&
      params_.preliminary_result_discard_silence_frames() &&
      Unchanged(decoder_event)) {
    submit = true;
  } else {
    // The lattices must match exactly, and an empty record never matches, so nothing is a submit
    // by this route before a first result or after Reset.
    submit = !last_lattice_.empty() && event->result().has_lattice_fst() &&
             event->result().lattice_fst() == last_lattice_;
  }
  // A true return also removes the result from the event, so a caller that needs it must read it
  // beforehand.
  if (submit) event->clear_result();
  return submit;
}

}  // namespace vesko
