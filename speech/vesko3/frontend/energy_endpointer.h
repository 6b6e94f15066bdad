// vesko::EnergyEndpointer: speech or non-speech for every frame of a
// one-value RMS energy stream.
//
// An adaptive threshold follows the background noise level and the level of
// speech; a four-state machine (silence, onset, speech, offset) judges the
// time spent above the threshold within sliding windows. Frames whose state
// is still open (onset or offset) are held; every input frame leaves as a
// new one-value frame holding 1.0 (speech) or 0.0, in input order. Input
// frames must follow a 10 ms frame step. Levels, state and history restart
// at every utterance end.
#ifndef SPEECH_VESKO3_FRONTEND_ENERGY_ENDPOINTER_H_
#define SPEECH_VESKO3_FRONTEND_ENERGY_ENDPOINTER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/energy_endpointer_params.pb.h"

namespace vesko {

class EnergyEndpointer : public SignalComputeStream<Frame> {
 public:
  enum State : int32_t { SILENCE = 0, ONSET = 1, SPEECH = 2, OFFSET = 3 };

  // Reads EnergyEndpointerParams (defaults when absent). INITIALIZATION_ERROR
  // for a negative or non-finite duration, a duration of more than 2^24
  // frames of 10 ms, a longest window under 10 ms, or a NaN level.
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION unless channel 0 holds one value;
  // UNEXPECTED_INPUT for a non-finite value or a frame time more than 5 ms
  // off index x 10 ms. A failing frame changes neither levels nor state, and
  // its output frame is released with the next decision.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // An utterance end decides the held frames by the state and restarts
  // everything; another signal while frames are held is UNEXPECTED_INPUT.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  int32_t state() const { return state_; }
  float decision_threshold() const { return decision_threshold_; }
  float speech_level() const { return rms_adapt_; }
  float noise_level() const { return noise_level_; }
  int32_t history_capacity() const { return history_.capacity(); }

 private:
  // The newest frames' times and threshold decisions, one entry per 10 ms of
  // the longest window.
  class HistoryRing {
   public:
    // Empties the ring to `capacity` entries of {time -1, non-speech}.
    void Reset(int32_t capacity);
    void Add(int64_t time, bool speech);
    // The summed length (nanoseconds) of the frame intervals within `window`
    // of the newest entry whose later end is a speech frame.
    int64_t SpeechDuration(int64_t window) const;
    int32_t capacity() const { return static_cast<int32_t>(entries_.size()); }

   private:
    struct Entry {
      int64_t time;
      bool speech;
    };
    std::vector<Entry> entries_;
    int32_t next_ = 0;
  };

  void Reset();
  // Gives every held frame the value and queues it.
  void Release(float value, OutputQueue* queue);
  // Runs the state machine for the frame just added to the history.
  void Step(OutputQueue* queue);
  void AdaptLevels(bool speech, float x, int64_t time);

  EnergyEndpointerParams params_;
  bool initialized_ = false;
  int32_t state_ = SILENCE;
  HistoryRing history_;
  int64_t history_span_ns_ = 0;
  int64_t offset_limit_ns_ = 0;
  int64_t fast_update_ns_ = 0;
  // The other durations, in nanoseconds.
  int64_t onset_window_ns_ = 0;
  int64_t speech_on_window_ns_ = 0;
  int64_t offset_window_ns_ = 0;
  int64_t onset_detect_ns_ = 0;
  int64_t onset_confirm_ns_ = 0;
  int64_t on_maintain_ns_ = 0;
  float decision_threshold_ = 0.0f;
  float rms_adapt_ = 0.0f;
  float noise_level_ = 0.0f;
  std::vector<std::shared_ptr<Frame>> pending_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENERGY_ENDPOINTER_H_
