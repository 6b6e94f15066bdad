/*
 * Smooths raw decisions by counting speech entries in windows over a shared history of recent
 * frames and moving through SILENCE, ONSET, SPEECH and OFFSET on those counts. ProcessFrame
 * records the frame, pays out speech still owed from an earlier offset and then takes at most one
 * state step. Endpointer's decisions leave only through Output, which keeps them gapless and never
 * revises one, so a state leaves frames undecided while later input may still settle them. Init
 * must succeed before the first frame, and Reset separates utterances. The short-speech filter is
 * independent and needs just a count and a flag.
 */
#include "speech/vesko3/frontend/endpointer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// The largest frame count a duration may come to (about 46 hours of 10 ms
// frames), so that a bad setting cannot demand a huge history or overflow
// the frame arithmetic.
constexpr float kMaxFrames = 1 << 24;

// A frame count of a quotient; false when it is not a number or too large.
bool ToFrames(float value, int32_t* out) {
  // The comparison is negated so that NaN, which compares false with everything, is refused too.
  // It must come before the cast, which is undefined for values outside int32_t. Negative counts
  // within the limit pass and are dealt with by Init.
  if (!(std::fabs(value) <= kMaxFrames)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Rounds to the nearest integer, halves to even.
bool Nearest(float quotient, int32_t* out) {
  return ToFrames(std::nearbyint(quotient), out);
}

// The quotient plus 0.01 (added in double precision, rounded back to float).
float Nudged(float quotient) {
  return static_cast<float>(static_cast<double>(quotient) + 0.01);
}

// The nudge lifts an exact quotient to the next count: 20 becomes 20.01 and gives 21 frames, while
// 19.5 gives 20.
bool Ceiling(float quotient, int32_t* out) {
  return ToFrames(std::ceil(Nudged(quotient)), out);
}

// The nudge absorbs rounding just below a whole number: 9.998 becomes 10.008 and gives 10 frames,
// not 9.
bool Floor(float quotient, int32_t* out) {
  return ToFrames(std::floor(Nudged(quotient)), out);
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

Res Endpointer::Init(bool never_transition_to_silence, float frame_period,
                     float onset_window, float offset_window,
                     float speech_on_window, float onset_detect_dur,
                     float onset_confirm_dur, float on_maintain_dur,
                     float offset_confirm_dur, float endpoint_margin) {
  // Written as a negation so that a NaN period is refused as well.
  if (!(frame_period > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("ep_frame_period must be positive, not ",
                            frame_period));
  }
  const float p = frame_period;
  // The counts are built in a local, so that a failure further down leaves the current settings in
  // place.
  Counts c;
  int32_t maintain = 0;
  if (!Nearest(onset_window / p, &c.onset_window_frames) ||
      !Nearest(offset_window / p, &c.offset_window_frames) ||
      !Nearest(speech_on_window / p, &c.speech_on_window_frames) ||
      !Ceiling(onset_detect_dur / p, &c.onset_detect_frames) ||
      !Ceiling(onset_confirm_dur / p, &c.onset_confirm_frames) ||
      !Floor((offset_window - offset_confirm_dur) / p,
             &c.offset_speech_limit) ||
      !Nearest(offset_confirm_dur / p, &c.offset_confirm_frames) ||
      !Floor(on_maintain_dur / p, &maintain) ||
      !Nearest(endpoint_margin / p, &c.margin_frames)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("endpointer durations must be numbers of at most ",
                            kMaxFrames, " frames of ", p, " s"));
  }
  c.history_capacity =
      std::max({c.onset_window_frames, c.offset_window_frames,
                c.speech_on_window_frames});
  // A window as long as the whole history is shortened by one. Windows of 20, 30 and 10 frames
  // give a capacity of 30 and windows of 20, 29 and 10; windows that tie for the longest are all
  // shortened.
  if (c.onset_window_frames == c.history_capacity) --c.onset_window_frames;
  if (c.offset_window_frames == c.history_capacity) --c.offset_window_frames;
  if (c.speech_on_window_frames == c.history_capacity) {
    --c.speech_on_window_frames;
  }
  // An offset_confirm_dur longer than the offset window would give a negative limit. With 0 the
  // offset needs a window without any speech.
  c.offset_speech_limit = std::max(c.offset_speech_limit, 0);
  // Comparing a count with <= maintain_limit thus means fewer than maintain speech frames: 5 gives
  // a limit of 4. Values of 1 or less give 0, so the limit is never negative.
  c.maintain_limit = std::max(maintain, 1) - 1;
  if (c.history_capacity < 1) {
    return Res(INITIALIZATION_ERROR,
               "endpointer windows must come to at least one frame");
  }
  if (c.margin_frames < 0) {
    return Res(INITIALIZATION_ERROR, "endpoint_margin must not be negative");
  }
  if (c.onset_detect_frames < 1) {
    return Res(INITIALIZATION_ERROR, "onset_detect_dur must be positive");
  }
  counts_ = c;
  never_transition_to_silence_ = never_transition_to_silence;
  history_ = brix::CircularBuffer<int32_t>(c.history_capacity);
  return Res();
}

void Endpointer::Reset() {
  num_frames_in_ = 0;
  num_frames_output_ = 0;
  state_ = SILENCE;
  speech_start_ = -1;
  pending_speech_ = 0;
  history_.clear();
}

// The newest entry is at the back, so the last n positions are read: with 5 entries and n = 3,
// positions 2 to 4. The clamp makes a negative window count nothing and a short history count
// whole.
int32_t Endpointer::Count(int32_t n) const {
  const int32_t size = history_.size();
  const int32_t taken = std::clamp(n, 0, size);
  int32_t count = 0;
  for (int32_t k = size - taken; k < size; ++k) {
    if (history_[k] == 1) ++count;
  }
  return count;
}

void Endpointer::Output(int32_t start_frame_index, int32_t end_frame_index,
                        bool value, std::deque<bool>* decisions) {
  // Decisions carry no frame number, so their position is their only link to a frame. A gap or
  // overlap here would shift the decisions that follow.
  CHECK(num_frames_output_ == start_frame_index);
  CHECK(start_frame_index >= 0);
  CHECK(end_frame_index >= 0);
  CHECK(start_frame_index <= end_frame_index);
  for (int32_t i = start_frame_index; i <= end_frame_index; ++i) {
#ifdef SPEECH_PHONE_RECOGNIZER
    VLOG(3) << "Output Frame = " << (value ? 1 : 0);
#endif
    decisions->push_back(value);
  }
  num_frames_output_ += end_frame_index - start_frame_index + 1;
}

// Callers may pass a last frame that is negative or already decided; then nothing happens. This is
// what keeps earlier decisions final when a later state computes an earlier boundary.
void Endpointer::OutputUpTo(int32_t last, bool value,
                            std::deque<bool>* decisions) {
  if (num_frames_output_ <= last) {
    Output(num_frames_output_, last, value, decisions);
  }
}

int32_t Endpointer::FirstExceeding(int32_t window, int32_t limit) const {
  const int32_t size = history_.size();
  const int32_t span = std::clamp(window, 0, size);
  int32_t count = 0;
  for (int32_t j = 0; j < span; ++j) {
    if (history_[size - 1 - j] == 1) ++count;
    if (count > limit) return j;
  }
  return -1;
}

// Assumes that only non-speech follows and finds how soon an offset could then be confirmed. The
// entry at position j leaves a window of W frames after W - j more frames; leaving SPEECH takes
// one further frame to get through OFFSET, hence e + 1. With f = 100, offset window 29, j = 4,
// speech-on window 10, k = 6, confirm 30 and margin 5: d = 25, e = 4, g = 25, and the result is
// 100 + 25 - 30 - 1 + 5 = 99.
int32_t Endpointer::SpeechEnd(int32_t f) const {
  int64_t d = -1;
  const int32_t j = FirstExceeding(counts_.offset_window_frames,
                                   counts_.offset_speech_limit);
  if (j >= 0) d = int64_t{counts_.offset_window_frames} - j;
  int64_t e = -1;
  const int32_t k = FirstExceeding(counts_.speech_on_window_frames,
                                   counts_.maintain_limit);
  if (k >= 0) e = int64_t{counts_.speech_on_window_frames} - k;
  const int64_t g = std::max({d, int64_t{0}, e + 1});
  return ClampToInt32(
      std::max<int64_t>(f + g - counts_.offset_confirm_frames - 1, 0) +
      counts_.margin_frames);
}

void Endpointer::FlushPending(int32_t f, std::deque<bool>* decisions) {
  if (pending_speech_ <= 0 || num_frames_in_ <= num_frames_output_) return;
  const int32_t first = num_frames_output_;
  // Three bounds apply: the frames owed, the current frame and the last frame received. Sums are
  // taken in 64 bits so that they cannot overflow before the clamp.
  const int32_t last = ClampToInt32(std::min<int64_t>(
      {int64_t{first} + pending_speech_ - 1, f, int64_t{num_frames_in_} - 1}));
  if (first > last) return;
  Output(first, last, true, decisions);
  pending_speech_ = std::max(pending_speech_ - (last - first + 1), 0);
}

void Endpointer::ProcessFrame(bool is_speech, std::deque<bool>* decisions) {
  const int32_t f = num_frames_in_;
  ++num_frames_in_;
#ifdef SPEECH_PHONE_RECOGNIZER
  VLOG(3) << "Input decision " << f << " = " << (is_speech ? 1 : 0);
#endif
  // The first frame after a reset is never recorded.
  if (num_frames_in_ > 1) history_.push_back(is_speech ? 1 : 0);
  // Owed speech comes before the state step, since the frames it covers are the next undecided
  // ones and the step below might otherwise declare them non-speech.
  FlushPending(f, decisions);

  const int32_t margin = counts_.margin_frames;
  switch (state_) {
    case SILENCE: {
      const int32_t c = Count(counts_.onset_window_frames);
      if (c >= counts_.onset_detect_frames) {
        state_ = ONSET;
        // Dates the onset back to the first of the frames needed for detection: f = 12 with 3
        // detect frames gives 10. With a margin of 5, non-speech is then settled up to frame 4.
        speech_start_ = std::max(f - counts_.onset_detect_frames + 1, 0);
        OutputUpTo(speech_start_ - margin - 1, false, decisions);
      } else {
        // Non-speech runs margin_frames behind the onset evidence, so that
        // the margin before a later onset can still become speech.
        OutputUpTo(std::max(f - c - 1, 0) - margin - 1, false, decisions);
      }
      break;
    }
    case ONSET: {
      const int32_t c = Count(counts_.onset_window_frames);
      if (c >= counts_.onset_confirm_frames) {
        state_ = SPEECH;
        OutputUpTo(std::max(speech_start_ - margin, 0) - 1, false, decisions);
        OutputUpTo(std::min(SpeechEnd(f), f), true, decisions);
      } else if (c <= counts_.onset_detect_frames) {
        // A count equal to onset_detect_frames is enough to enter ONSET but not to stay in it.
        // Nothing was declared speech yet, so a false onset needs no correction.
        state_ = SILENCE;
      }
      break;
    }
    case SPEECH: {
      const int32_t c = Count(counts_.speech_on_window_frames);
      // With never_transition_to_silence_ set, SPEECH lasts until Reset, because this is its only
      // exit.
      if (c <= counts_.maintain_limit && !never_transition_to_silence_) {
        state_ = OFFSET;
      }
      // While an earlier offset still owes speech, FlushPending alone hands out frames. Otherwise
      // speech is declared only as far as a later offset could not take it back.
      if (pending_speech_ == 0 && num_frames_output_ <= f) {
        OutputUpTo(std::min(SpeechEnd(f), f), true, decisions);
      }
      break;
    }
    case OFFSET: {
      const int32_t c = Count(counts_.offset_window_frames);
      if (c <= counts_.offset_speech_limit) {
        state_ = SILENCE;
        // The speech after the offset is extended by the margin; the frames
        // not yet received are paid out by FlushPending.
        const int32_t e =
            std::max(f - counts_.offset_confirm_frames - 1, 0) + margin;
        // With f = 50, confirm 3 and margin 10, e is 46 + 10 = 56: frames up to 50 are declared
        // now and 6 stay owed for frames 51 to 56. With margin 2, e is 48 and nothing is owed.
        if (e >= f) {
          pending_speech_ = e - f;
          OutputUpTo(f, true, decisions);
        } else {
          OutputUpTo(e, true, decisions);
        }
      } else if (c >= counts_.maintain_limit) {
        state_ = SPEECH;
        OutputUpTo(std::min(SpeechEnd(f), f), true, decisions);
      }
      break;
    }
    default:
      LOG(FATAL) << "Impossible state found in switch!";
  }
}

// Settles the remaining frames by the current state, so an onset that was never confirmed ends as
// non-speech and an offset that was never confirmed as speech. Without any frame, last is -1 and
// nothing is appended. State and counters stay as they are until Reset.
void Endpointer::Finish(std::deque<bool>* decisions) {
  const int32_t last = num_frames_in_ - 1;
  FlushPending(last, decisions);
  switch (state_) {
    case SILENCE:
    case ONSET:
      OutputUpTo(last, false, decisions);
      break;
    case SPEECH:
    case OFFSET:
      OutputUpTo(last, true, decisions);
      break;
    default:
      LOG(FATAL) << "Unknown state when received a final signal!";
  }
}

// Holds speech frames back until the run is long enough, then releases them together: with a
// minimum of 3, two speech frames append nothing and the third appends three. After that
// in_speech_ stays set, even across non-speech, so later short runs pass straight through.
void EndpointerFilterShortSpeech::ProcessFrame(bool is_speech,
                                               std::deque<bool>* decisions) {
  if (is_speech) {
    if (in_speech_) {
      decisions->push_back(true);
      return;
    }
    ++pending_;
    if (pending_ >= min_speech_frames_) {
      in_speech_ = true;
      decisions->insert(decisions->end(), pending_, true);
      pending_ = 0;
    }
    return;
  }
  // The speech frames held back were too few: they become non-speech.
  decisions->insert(decisions->end(), pending_ + 1, false);
  pending_ = 0;
}

void EndpointerFilterShortSpeech::Finish(std::deque<bool>* decisions) {
  decisions->insert(decisions->end(), pending_, false);
  pending_ = 0;
}

void EndpointerFilterShortSpeech::Reset() {
  pending_ = 0;
  in_speech_ = false;
}

}  // namespace vesko
