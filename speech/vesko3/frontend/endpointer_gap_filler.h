// vesko::EndpointerGapFiller: bridges the pauses inside an utterance in a
// stream of speech decisions.
//
// Once an utterance has had a speech frame, every non-speech frame that more
// speech follows within the same utterance becomes speech. Non-speech before
// the first and after the last speech frame stays non-speech. One new
// one-value frame leaves per input frame, in input order; frames inside a
// pause are held until the pause is resolved by speech (1.0) or by an
// utterance boundary (0.0).
#ifndef SPEECH_VESKO3_FRONTEND_ENDPOINTER_GAP_FILLER_H_
#define SPEECH_VESKO3_FRONTEND_ENDPOINTER_GAP_FILLER_H_

#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/endpointer_gap_filler.pb.h"

namespace vesko {

class EndpointerGapFiller : public SignalComputeStream<Frame> {
 public:
  // Needs the EndpointerGapFillerParams extension (INITIALIZATION_ERROR,
  // logged, without it). The phone recognizer's status carries the text too,
  // and it refuses both of its flags together.
  Res Init(const Params& params) override;
  // Input frames are decision frames (see GetEndpointerDecision), whose
  // status a bad frame gets; nothing is held then.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Utterance starts and ends release a trailing pause as non-speech; any
  // other signal inside a pause is UNEXPECTED_INPUT, the frames stay held.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  bool speech_detected() const { return speech_detected_; }
  size_t num_held() const { return held_.size(); }

 private:
  void Release(float value, OutputQueue* queue);

  bool process_all_frames_ = false;
  // Set only in the phone recognizer, whose parameters have the flag.
  bool process_all_as_speech_after_detection_ = false;
  bool speech_detected_ = false;
  std::vector<std::shared_ptr<Frame>> held_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENDPOINTER_GAP_FILLER_H_
