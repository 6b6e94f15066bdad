// vesko::PreliminaryResultGenerator: decides when the decoder stream sends a
// preliminary result (a full result for the audio so far, made when a pause
// suggests the utterance may be complete) and when a final result only
// repeats the last preliminary result, so that a submit is sent instead.
//
// The pause test is either the silence threshold of the decoder parameters
// (preliminary_result_silence_threshold_ms against the silence length of a
// decoder event: last_phone_to_end_ms with
// preliminary_result_use_last_phone_duration, else silence_suffix_ms) or a
// check installed by the decoder's owner. The memory of the last
// preliminary result lasts one segment (Reset).
#ifndef SPEECH_VESKO3_DECODER_PRELIMINARY_RESULT_GENERATOR_H_
#define SPEECH_VESKO3_DECODER_PRELIMINARY_RESULT_GENERATOR_H_

#include <cstdint>
#include <functional>
#include <string>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"

namespace vesko {

class DecoderBase;
class DecoderResult;

class PreliminaryResultGenerator {
 public:
  using Check = std::function<bool(const DecoderEvent&)>;

  // decoder is borrowed and must outlive the generator (fatal when null).
  PreliminaryResultGenerator(const DecoderParams& params, DecoderBase* decoder);

  // Forgets the last preliminary result.
  void Reset();
  // The periodic check with the decoder event of the current best result.
  // True when a preliminary result was made into *event; otherwise *event is
  // left untouched.
  bool MaybeEmit(const DecoderEvent& decoder_event, RecognitionEvent* event);
  // The check on a flush without end of segment. True when a preliminary
  // result was made into *event (which may already hold a partial result);
  // otherwise *event is left untouched.
  bool CheckOnFlush(RecognitionEvent* event);
  // For a final result already in *event, with the decoder event of that
  // result: true when it repeats the last preliminary result, and then the
  // event's result is removed.
  bool IsSubmit(const DecoderEvent& decoder_event, RecognitionEvent* event);
  // Replaces the silence-threshold test by check; an empty check restores it.
  void SetCustomCheck(Check check) { custom_check_ = std::move(check); }

 private:
  bool HasSilenceField(const DecoderEvent& event) const;
  int32_t SilenceLength(const DecoderEvent& event) const;
  // Nothing was spoken since the last preliminary result.
  bool Unchanged(const DecoderEvent& event) const;
  // Makes a preliminary result from result into *event; false (event
  // untouched) without a result or a hypothesis.
  bool MakePreliminaryResult(DecoderResult* result, RecognitionEvent* event);

  const DecoderParams params_;
  DecoderBase* const decoder_;
  const bool use_silence_threshold_;
  const bool use_last_phone_duration_;
  const bool use_hypothesis_change_;
  Check custom_check_;
  std::string last_lattice_;
  int64_t last_end_time_ = 0;  // ns; 0 = no preliminary result
  std::string last_text_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_PRELIMINARY_RESULT_GENERATOR_H_
