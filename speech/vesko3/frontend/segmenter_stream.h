// vesko::SegmenterStream: cuts an endless stream of feature frames into speech
// segments. Input 0 carries the feature frames, input 1 (optional) the
// endpointer's decision for the same step, a frame of dimension 1 whose value
// is non-zero for speech; with no second input every step is speech.
//
// Frames of speech and of a short pause (up to silence_pad_ms) pass on. The
// frames of a longer pause are held back, announced by FlushSignal(false):
// speech within the reset interval of the last speech frame releases them in
// order, a longer pause discards them and ends the segment with
// FlushSignal(true). Frames between segments are dropped. With impatience the
// silence needed to end a segment falls linearly from the reset interval at
// segment age impatience_start_ms to 0 at impatience_limit_ms, where the
// segment ends even during speech.
//
// Output per step: at most one FlushSignal, then the released frames and the
// step's frame (or nothing), then, with send_empty_frames, an
// EmptyFrameSignal with the step's time when the step's frame was not passed
// on. Signals from upstream pass through and leave the state alone; frames
// still held at the end of the stream are never emitted.
#ifndef SPEECH_VESKO3_FRONTEND_SEGMENTER_STREAM_H_
#define SPEECH_VESKO3_FRONTEND_SEGMENTER_STREAM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/segmenter_params.pb.h"

namespace vesko {

class SegmenterStream : public SignalComputeStream<ObjectVector> {
 public:
  enum State : int32_t {
    IN_SILENCE = 0,  // between segments: frames dropped
    IN_SPEECH = 1,   // frames passed on
    IN_PAD = 2,      // pause shorter than the pad: frames passed on
    HOLDING = 3,     // longer pause: frames held back
  };

  // Durations and times in nanoseconds.
  struct SegmenterState {
    int64_t reset_interval = 0;
    int64_t silence_pad = 0;
    int64_t impatience_start = 0;
    int64_t impatience_limit = 0;
    bool never_transition_to_silence = false;
    int64_t impatience_span = 0;
    bool reset_pending = false;
    bool flush_pending = false;
    int32_t state = IN_SILENCE;
    int64_t last_speech_time = 0;
    // Time of the latest step spent in IN_SILENCE.
    int64_t segment_start_time = 0;
  };

  SegmenterStream();

  // Reads SegmenterParams and RecognizerSessionParams (absent ones read as
  // their defaults; a present session reset_interval_ms replaces the
  // segmenter's) and starts a fresh segmentation state; held frames are kept.
  // INITIALIZATION_ERROR when skip_silence_frames is set.
  Res Init(const Params& params) override;
  // The first call makes an internal join stream ("<name>_join") this
  // stream's input; every call appends input to that join.
  Res Connect(std::shared_ptr<InputStream> input) override;
  // UNEXPECTED_INPUT, with the state unchanged, for a vector of a size other
  // than 1 or 2 or a second entry that is not a frame of dimension 1.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;

  const SegmenterParams& params() const { return params_; }

 private:
  // Runs the state machine for one step of time t.
  void Update(bool speech, int64_t t);

  SegmenterParams params_;
  std::shared_ptr<JoinSignalStream> join_stream_;
  SegmenterState state_;
  std::vector<ObjectPtr> held_frames_;
  // Time of the previous step, used for a step whose feature object carries
  // no frame time.
  int64_t previous_time_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SEGMENTER_STREAM_H_
