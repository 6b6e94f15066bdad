// Smoothers of per-frame speech/non-speech decisions.
//
// A smoother receives one raw decision per frame, in frame order, and hands
// back smoothed decisions for the same frames, in order, possibly several
// frames later and several at once. After Finish exactly one decision has
// been produced per frame received since the last Reset.
//
// vesko::Endpointer is an onset/offset state machine: short bursts of speech
// are suppressed, speech regions are widened by a margin and short pauses
// inside speech are bridged. vesko::EndpointerFilterShortSpeech only drops
// speech runs shorter than a minimum until the first long enough run.
#ifndef SPEECH_VESKO3_FRONTEND_ENDPOINTER_H_
#define SPEECH_VESKO3_FRONTEND_ENDPOINTER_H_

#include <cstdint>
#include <deque>

#include "speech/common/status.h"
#include "util/brix/circularbuffer.h"

namespace vesko {

class EndpointerInterface {
 public:
  virtual ~EndpointerInterface() = default;
  // Appends the decisions of every frame not yet decided.
  virtual void Finish(std::deque<bool>* decisions) = 0;
  // Forgets everything; frame numbering restarts at 0.
  virtual void Reset() = 0;
  // Takes the raw decision of the next frame; appends zero or more smoothed
  // decisions (true is speech), oldest first.
  virtual void ProcessFrame(bool is_speech, std::deque<bool>* decisions) = 0;
};

class Endpointer : public EndpointerInterface {
 public:
  enum State { SILENCE = 0, ONSET = 1, SPEECH = 2, OFFSET = 3 };

  Endpointer() = default;

  // Converts the durations (seconds) into frame counts of frame_period and
  // replaces the history with an empty one. INITIALIZATION_ERROR, with
  // nothing changed, for a non-positive frame period, a duration whose frame
  // count does not fit, no history, a negative margin or an onset that needs
  // no speech. Does not reset the counters.
  Res Init(bool never_transition_to_silence, float frame_period,
           float onset_window, float offset_window, float speech_on_window,
           float onset_detect_dur, float onset_confirm_dur,
           float on_maintain_dur, float offset_confirm_dur,
           float endpoint_margin);

  void Finish(std::deque<bool>* decisions) override;
  void Reset() override;
  void ProcessFrame(bool is_speech, std::deque<bool>* decisions) override;

  int32_t state() const { return state_; }
  int32_t speech_start() const { return speech_start_; }
  int32_t pending_speech() const { return pending_speech_; }
  int32_t num_frames_output() const { return num_frames_output_; }

  // The derived frame counts.
  struct Counts {
    int32_t onset_window_frames = 0;
    int32_t offset_window_frames = 0;
    int32_t speech_on_window_frames = 0;
    int32_t history_capacity = 0;
    int32_t onset_detect_frames = 0;
    int32_t onset_confirm_frames = 0;
    int32_t offset_speech_limit = 0;
    int32_t offset_confirm_frames = 0;
    int32_t maintain_limit = 0;
    int32_t margin_frames = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  // Speech entries among the newest min(n, size) entries of the history.
  int32_t Count(int32_t n) const;
  // Appends value for frames first..last.
  void Output(int32_t first, int32_t last, bool value,
              std::deque<bool>* decisions);
  // Output from the next undecided frame up to last, when that is not empty.
  void OutputUpTo(int32_t last, bool value, std::deque<bool>* decisions);
  // The last frame that may already be declared speech at frame f.
  int32_t SpeechEnd(int32_t f) const;
  // Pays out the speech frames owed after an offset.
  void FlushPending(int32_t f, std::deque<bool>* decisions);
  // Newest position j (0 = newest) within the newest min(size, window)
  // entries at which the running count of speech entries exceeds limit;
  // -1 when there is none.
  int32_t FirstExceeding(int32_t window, int32_t limit) const;

  Counts counts_;
  bool never_transition_to_silence_ = false;
  int32_t num_frames_in_ = 0;
  int32_t num_frames_output_ = 0;
  int32_t state_ = SILENCE;
  int32_t speech_start_ = -1;
  int32_t pending_speech_ = 0;
  brix::CircularBuffer<int32_t> history_;
};

class EndpointerFilterShortSpeech : public EndpointerInterface {
 public:
  explicit EndpointerFilterShortSpeech(int32_t min_speech_frames)
      : min_speech_frames_(min_speech_frames) {}

  void Finish(std::deque<bool>* decisions) override;
  void Reset() override;
  void ProcessFrame(bool is_speech, std::deque<bool>* decisions) override;

 private:
  int32_t pending_ = 0;
  bool in_speech_ = false;
  int32_t min_speech_frames_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ENDPOINTER_H_
