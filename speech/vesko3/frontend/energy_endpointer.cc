/*
 * Labels each energy frame as speech or non-speech, delaying the label while the evidence is
 * undecided. ProcessData queues an output frame in pending_, compares the energy with the current
 * threshold and records the result in the history ring. Step then reads the ring to move the state
 * machine and release held frames, and AdaptLevels moves the threshold for the next frame. That
 * order matters: Step needs the newest entry, and AdaptLevels needs the state Step has just
 * chosen. Init must succeed before frames arrive.
 */
#include "speech/vesko3/frontend/energy_endpointer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

constexpr int64_t kFrameStepNs = 10000000;  // one history entry per 10 ms
// Half a frame step. Frame 0 at its latest and frame 1 at its earliest both fall on 5 ms, so the
// interval between neighbours can shrink to 0.
constexpr int64_t kFrameTimeToleranceNs = 5000000;
// The longest duration accepted: 2^24 history entries of 10 ms.
constexpr float kMaxDurationNs = 16777216.0f * 1e7f;

}  // namespace

void EnergyEndpointer::HistoryRing::Reset(int32_t capacity) {
  if (capacity != this->capacity()) entries_.resize(capacity);
  // The time -1 marks an unused slot. It is never later than the window start, which is at least
  // 0, so SpeechDuration stops there.
  std::fill(entries_.begin(), entries_.end(), Entry{-1, false});
  next_ = 0;
}

void EnergyEndpointer::HistoryRing::Add(int64_t time, bool speech) {
  if (entries_.empty()) return;
  entries_[next_] = Entry{time, speech};
  next_ = next_ + 1 == capacity() ? 0 : next_ + 1;
}

// Walks back from the newest entry and adds the time between neighbours, so the result follows the
// timestamps, not a frame count. With speech at 20 and 30 ms after non-speech at 10 ms, a window
// of 100 ms gives 10 + 10 = 20 ms.
int64_t EnergyEndpointer::HistoryRing::SpeechDuration(int64_t window) const {
  CHECK(!entries_.empty()) << "'data_' Must be non NULL";
  const int32_t n = capacity();
  int32_t i = next_ == 0 ? n - 1 : next_ - 1;
  const int64_t start = std::max<int64_t>(entries_[i].time - window, 0);
  int64_t sum = 0;
  // n entries have only n - 1 intervals between them. Stopping there keeps the oldest entry from
  // being paired with the newest one across the wrap, and makes a ring of one entry give 0.
  for (int32_t visited = 1; visited < n && entries_[i].time > start;
       ++visited) {
    const int32_t previous = i == 0 ? n - 1 : i - 1;
    if (entries_[i].speech) sum += entries_[i].time - entries_[previous].time;
    i = previous;
  }
  return sum;
}

Res EnergyEndpointer::Init(const Params& params) {
  initialized_ = false;
  const EnergyEndpointerParams& p =
      params.GetExtension(EnergyEndpointerParams::id);
  const std::pair<const char*, float> durations[] = {
      {"onset_window", p.onset_window()},
      {"speech_on_window", p.speech_on_window()},
      {"offset_window", p.offset_window()},
      {"onset_detect_dur", p.onset_detect_dur()},
      {"onset_confirm_dur", p.onset_confirm_dur()},
      {"on_maintain_dur", p.on_maintain_dur()},
      {"offset_confirm_dur", p.offset_confirm_dur()},
      {"fast_update_dur", p.fast_update_dur()},
  };
  // Checked before any conversion to nanoseconds, so that every product
  // fits an int64 and the history stays at most 2^24 entries.
  for (const auto& [field, seconds] : durations) {
    const float ns = seconds * 1e9f;
    // The negated comparisons also catch NaN, and an infinite product fails the upper limit.
    if (!(seconds >= 0.0f) || !(ns <= kMaxDurationNs)) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat(name(), ": ", field, " must be a duration from 0 "
                              "to 167772.16 s, not ", seconds));
    }
  }
  if (std::isnan(p.ep_decision_threshold()) ||
      std::isnan(p.min_decision_threshold())) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": ep_decision_threshold and "
                                    "min_decision_threshold must be numbers"));
  }
  auto ns = [](float seconds) { return static_cast<int64_t>(seconds * 1e9f); };
  // One ring serves all three windows, so the longest decides its size; 400 ms gives 40 entries.
  const int64_t span = std::max(
      {ns(p.speech_on_window()), ns(p.onset_window()), ns(p.offset_window())});
  if (span < kFrameStepNs) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": the longest window must be at least "
                                    "10 ms, not ",
                            span, " ns"));
  }
  // Members are overwritten only after every check has passed. Reset below reads params_ and
  // history_span_ns_, so both must be set before it.
  params_ = p;
  decision_threshold_ = params_.ep_decision_threshold();
  history_span_ns_ = span;
  onset_window_ns_ = ns(p.onset_window());
  speech_on_window_ns_ = ns(p.speech_on_window());
  offset_window_ns_ = ns(p.offset_window());
  onset_detect_ns_ = ns(p.onset_detect_dur());
  onset_confirm_ns_ = ns(p.onset_confirm_dur());
  on_maintain_ns_ = ns(p.on_maintain_dur());
  fast_update_ns_ = ns(p.fast_update_dur());
  const int64_t confirm = ns(p.offset_confirm_dur());
  // OFFSET ends when the speech left in the window is at most this limit. A 200 ms window with a
  // 150 ms confirmation gives 50 ms. A confirmation longer than the window would give a negative
  // limit, which no speech duration can fall to, and OFFSET could never end in SILENCE; 0 asks for
  // a window without speech.
  offset_limit_ns_ = p.offset_confirm_dur() > p.offset_window()
                         ? 0
                         : offset_window_ns_ - confirm;
  Reset();
  initialized_ = true;
  return Res();
}

// Leaves pending_ alone, so PushOutput has to release the held frames before it calls this.
void EnergyEndpointer::Reset() {
  state_ = SILENCE;
  noise_level_ = 0.0f;
  rms_adapt_ = decision_threshold_ = params_.ep_decision_threshold();
  history_.Reset(static_cast<int32_t>(history_span_ns_ / kFrameStepNs));
}

void EnergyEndpointer::Release(float value, OutputQueue* queue) {
  for (std::shared_ptr<Frame>& frame : pending_) {
    frame->channels[0][0] = value;
    queue->push_back(std::move(frame));
  }
  pending_.clear();
}

Res EnergyEndpointer::ProcessData(InputPtr input, OutputQueue* queue) {
  if (!initialized_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  auto output = std::make_shared<Frame>();
  output->SetDimension(1);
  output->index = input->index;
  output->timestamp = input->timestamp;
  // Queued before the input is checked, so that a frame that fails below still gets an output in
  // its place.
  pending_.push_back(std::move(output));

  if (input->channels.empty() || input->channels[0].size() != 1) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               "EnergyEndpointer expects that the frame is one-dimensional "
               "(RMS energy).");
  }
  const float x = input->channels[0][0];
  if (!std::isfinite(x)) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": frame ", input->index,
                            " has the non-finite energy ", x));
  }
  // Judged against the threshold left by the preceding frames; this frame's own energy counts only
  // from the next one on. An energy equal to the threshold is non-speech.
  const bool speech = x > decision_threshold_;

  const int64_t time = input->timestamp;
  const int64_t expected = static_cast<int64_t>(
      static_cast<float>(input->index) * 0.01f * 1e9f);
  if (time < expected - kFrameTimeToleranceNs ||
      time > expected + kFrameTimeToleranceNs) {
    LOG(ERROR) << "Unexpected frame rate: input->GetTime()=" << time
               << ", expected_time=" << expected;
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": Unexpected frame rate: frame ",
                            input->index, " at ", time, " ns, expected ",
                            expected, " ns"));
  }

  // A failed frame never gets here and leaves no entry. If frame 3 fails, the interval ending at
  // frame 4 starts at frame 2 and lasts 20 ms.
  history_.Add(time, speech);
  Step(queue);
  AdaptLevels(speech, x, time);
  return Res();
}

// Makes at most one transition per frame. A branch that does not call Release leaves the frame in
// pending_ for a later decision.
void EnergyEndpointer::Step(OutputQueue* queue) {
  switch (state_) {
    case SILENCE:
      if (history_.SpeechDuration(onset_window_ns_) > onset_detect_ns_) {
        state_ = ONSET;
      } else {
        Release(0.0f, queue);
      }
      break;
    case ONSET: {
      const int64_t s = history_.SpeechDuration(onset_window_ns_);
      if (s > onset_confirm_ns_) {
        state_ = SPEECH;
        // The frames held since the onset opened turn into speech together with this one.
        Release(1.0f, queue);
      } else if (s <= onset_detect_ns_) {
        // The onset was a false start, so its held frames go out as non-speech.
        state_ = SILENCE;
        Release(0.0f, queue);
      }
      break;
    }
    case SPEECH:
      if (history_.SpeechDuration(speech_on_window_ns_) >= on_maintain_ns_) {
        Release(1.0f, queue);
      } else {
        state_ = OFFSET;
      }
      break;
    case OFFSET:
      if (history_.SpeechDuration(offset_window_ns_) > offset_limit_ns_) {
        // Between the two conditions the state stays OFFSET: there is too much recent speech to
        // end, but not enough to resume, and the frames remain held.
        if (history_.SpeechDuration(speech_on_window_ns_) >= on_maintain_ns_) {
          state_ = SPEECH;
          Release(1.0f, queue);
        }
      } else {
        state_ = SILENCE;
        Release(0.0f, queue);
      }
      break;
    default:
      LOG(FATAL) << "Impossible state found in switch: " << state_;
  }
}

void EnergyEndpointer::AdaptLevels(bool speech, float x, int64_t time) {
  // A NaN threshold would make every later comparison false and so label all frames non-speech
  // without an error.
  CHECK(!std::isnan(noise_level_));
  CHECK(!std::isnan(rms_adapt_));
  CHECK(!std::isnan(decision_threshold_));
  if (speech && state_ == SPEECH) {
    // The speech level rises quickly, by 5% of the gap, and falls slowly, by 1%, so short dips
    // between loud frames hardly lower it.
    rms_adapt_ = rms_adapt_ > x ? std::fma(0.99f, rms_adapt_, 0.01f * x)
                                : std::fma(0.95f, rms_adapt_, 0.05f * x);
    // Moves a tenth of the way towards 0.3 times the speech level plus the noise level. With
    // levels 1000 and 10 the target is 310, and a threshold of 50 becomes 45 + 31 = 76.
    decision_threshold_ = std::fma(
        0.9f, decision_threshold_,
        0.1f * std::fma(0.3f, rms_adapt_, noise_level_));
  } else if (!speech && state_ == SILENCE) {
    // The weights sum to 1.02: in steady silence the threshold settles at
    // twice the input energy, as the noise rule below sets it.
    decision_threshold_ = std::fma(0.98f, decision_threshold_, 0.04f * x);
    rms_adapt_ = decision_threshold_;
  }
  // Early frames all count as noise, whatever their label, and replace the threshold computed
  // above. The old level gains weight with time: with a 100 ms period, a frame at 50 ms takes half
  // of each, and a frame at time 0 sets the level outright.
  if (time < fast_update_ns_) {
    // A frame time before the utterance start counts as 0, so that the
    // weight stays within [0, 1) and the level a mean of finite values.
    const float w = std::max(
        static_cast<float>(time) / static_cast<float>(fast_update_ns_), 0.0f);
    noise_level_ = std::fma(w, noise_level_, (1.0f - w) * x);
    decision_threshold_ = 2.0f * noise_level_;
  } else {
    // The reverse of the speech level: slow to rise, quick to fall, so that speech barely lifts
    // the noise estimate.
    noise_level_ = noise_level_ < x ? std::fma(0.999f, noise_level_, 0.001f * x)
                                    : std::fma(0.95f, noise_level_, 0.05f * x);
  }
  // Applied last, so that near-silent input cannot bring the threshold close to 0, where faint
  // noise would pass as speech.
  decision_threshold_ =
      std::max(decision_threshold_, params_.min_decision_threshold());
}

Res EnergyEndpointer::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    // An onset that was never confirmed ends as non-speech, an offset as speech. In the other two
    // states frames are held only after a failed ProcessData. Reset overwrites the state, so this
    // must run first.
    Release(state_ == SPEECH || state_ == OFFSET ? 1.0f : 0.0f, queue);
    Reset();
  } else if (!pending_.empty()) {
    return Res(UNEXPECTED_INPUT,
               "Had buffered frames when signal arrived other than "
               "UtteranceEndSignal, this is unexpected.");
  }
  // Queued after the released frames, so the signal keeps its place behind them.
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(EnergyEndpointer);

}  // namespace vesko
