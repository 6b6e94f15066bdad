/*
 * Cuts a stream of features into segments, driven by speech decisions and frame times. Connect
 * puts a join stream in front, so that ProcessData receives a feature and, optionally, a one-value
 * speech decision in one vector. Update then moves the state between silence, speech, pad and
 * holding and notes whether a flush or a reset is due. ProcessData acts on that: it queues the
 * flush signal first, then passes, holds or drops the feature. Init replaces the state, so timing
 * starts afresh.
 */
#include "speech/vesko3/frontend/segmenter_stream.h"

#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/frontend/base/join_tags_stream.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

constexpr int64_t kNanosPerMilli = 1000000;

// Converts the millisecond settings to nanoseconds, the unit in which Update compares them with
// frame timestamps. This needs 64 bits: from 2148 ms on the product exceeds int32.
SegmenterStream::SegmenterState MakeState(const SegmenterParams& params,
                                          int32_t reset_interval_ms) {
  SegmenterStream::SegmenterState state;
  state.reset_interval = static_cast<int64_t>(reset_interval_ms) * kNanosPerMilli;
  state.silence_pad =
      static_cast<int64_t>(params.silence_pad_ms()) * kNanosPerMilli;
  state.impatience_start =
      static_cast<int64_t>(params.impatience_start_ms()) * kNanosPerMilli;
  state.impatience_limit =
      static_cast<int64_t>(params.impatience_limit_ms()) * kNanosPerMilli;
  state.never_transition_to_silence = params.never_transition_to_silence();
  state.impatience_span = state.impatience_limit - state.impatience_start;
  return state;
}

// a - b with two's-complement wrap-around, so that frame times far apart
// cannot overflow.
int64_t WrappingDifference(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) -
                              static_cast<uint64_t>(b));
}

// The time of a step: that of its feature frame, or of the first (smallest
// tag) entry of a joined tag map when that entry is a frame; nullptr else.
const Frame* TimeSource(const Object* feature) {
  if (const auto* frame = dynamic_cast<const Frame*>(feature)) return frame;
  if (const auto* map = dynamic_cast<const TaggedObjectMap*>(feature)) {
    if (!map->objects.empty()) {
      return dynamic_cast<const Frame*>(map->objects.begin()->second.get());
    }
  }
  return nullptr;
}

}  // namespace

// Loads the default timings, so the state is filled in even before Init is called.
SegmenterStream::SegmenterStream()
    : state_(MakeState(SegmenterParams::default_instance(),
                       SegmenterParams::default_instance().reset_interval_ms())) {}

Res SegmenterStream::Init(const Params& params) {
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
  params_ = params.GetExtension(SegmenterParams::id);
  // A session value wins whenever it is set, even if it is zero.
  const int32_t reset_interval_ms = session.has_reset_interval_ms()
                                        ? session.reset_interval_ms()
                                        : params_.reset_interval_ms();
  state_ = MakeState(params_, reset_interval_ms);
  previous_time_ = 0;
  if (params_.skip_silence_frames()) {
    return Res(INITIALIZATION_ERROR,
               "Skipping silence frames not yet  supported by decoder");
  }
  return Res();
}

Res SegmenterStream::Connect(std::shared_ptr<InputStream> input) {
  // The join is created on the first call, and later calls add their input to the same one. It is
  // stored only after the base Connect succeeds, so a failed call can be repeated.
  if (join_stream_ == nullptr) {
    auto join = std::make_shared<JoinSignalStream>();
    join->set_name(name() + "_join");
    RETURN_IF_ERROR(TransitStream::Connect(join));
    join_stream_ = std::move(join);
  }
  return join_stream_->Connect(std::move(input));
}

// Advances the state by one step at time t. The pending flags describe this step alone and are
// cleared each time.
void SegmenterStream::Update(bool speech, int64_t t) {
  SegmenterState& s = state_;
  if (speech) {
    s.last_speech_time = t;
    s.state = IN_SPEECH;
  } else if (s.state == IN_SPEECH && !s.never_transition_to_silence) {
    // With never_transition_to_silence the state stays in speech, and only the impatience limit
    // can end the segment.
    s.state = IN_PAD;
  }

  s.reset_pending = false;
  s.flush_pending = false;
  const int64_t elapsed = WrappingDifference(t, s.segment_start_time);
  const int64_t limit = s.impatience_limit;
  // A limit of zero or less turns the impatience rules off.
  const bool impatience = limit > 0;

  if (s.state == IN_SILENCE || s.state == IN_SPEECH) {
    if (impatience && elapsed >= limit) {
      s.state = IN_SILENCE;
      s.reset_pending = true;
    }
  } else if (impatience && elapsed >= limit) {
    s.state = IN_SILENCE;
    s.reset_pending = true;
  } else {
    const int64_t silence = WrappingDifference(t, s.last_speech_time);
    bool ends_segment;
    if (impatience && s.impatience_start > 0 && elapsed > s.impatience_start) {
      // Here impatience_start < elapsed < limit, so the span is positive.
      const double fraction = static_cast<double>(limit - elapsed) /
                              static_cast<double>(s.impatience_span);
      // The silence needed shrinks linearly as the limit nears. With a start of 10 s, a limit of
      // 20 s and a reset interval of 1 s, a segment 15 s old ends after more than 0.5 s of
      // silence.
      const double required =
          fraction * static_cast<double>(s.reset_interval);
      ends_segment = static_cast<double>(silence) > required;
    } else {
      ends_segment = silence > s.reset_interval;
    }
    if (ends_segment) {
      s.state = IN_SILENCE;
      s.reset_pending = true;
    } else if (s.state == IN_PAD && static_cast<uint64_t>(silence) >
                                        static_cast<uint64_t>(s.silence_pad)) {
      // Unsigned, so a negative pad never leads to holding.
      s.state = HOLDING;
      // Set only on the step from pad to holding, so one pause flushes once however long it is
      // held.
      s.flush_pending = true;
    }
  }

  // During silence the start moves along with each step, so a segment's age counts from the last
  // silent step before speech.
  if (s.state == IN_SILENCE) s.segment_start_time = t;
}

Res SegmenterStream::ProcessData(InputPtr input, OutputQueue* queue) {
  const std::vector<ObjectPtr>& values = input->values;
  if (values.size() != 1 && values.size() != 2) {
    return Res(UNEXPECTED_INPUT, "Expected only input vector of size 1 or 2.");
  }
  // Without a decision input each step counts as speech, which leaves the impatience limit as the
  // only way to end a segment.
  bool speech = true;
  if (values.size() == 2) {
    const auto* decision = dynamic_cast<const Frame*>(values[1].get());
    if (decision == nullptr || decision->Dimension() != 1) {
      return Res(UNEXPECTED_INPUT,
                 "Expected endpointer Frame for second input argument.");
    }
    // Dimension 1 is either one integer value or one value in channel 0.
    speech = decision->int_frame_.empty() ? decision->channels[0][0] != 0.0f
                                          : decision->int_frame_[0] != 0;
  }
  const ObjectPtr& feature = values[0];
  const Frame* source = TimeSource(feature.get());
  // A feature without a time reuses the previous one, so no time passes for that step.
  const int64_t t = source != nullptr ? source->timestamp : previous_time_;
  previous_time_ = t;

  Update(speech, t);

  if (state_.reset_pending) {
    // The held frames belong to the silence that ended the segment and are dropped.
    held_frames_.clear();
    queue->push_back(std::make_shared<FlushSignal>(true));
  } else if (state_.flush_pending) {
    queue->push_back(std::make_shared<FlushSignal>(false));
  }

#ifdef SPEECH_PHONE_RECOGNIZER
  const bool pass_every_frame = params_.skip_frame_filtering();
#else
  const bool pass_every_frame = false;
#endif
  bool passed = false;
  if (pass_every_frame || state_.state == IN_SPEECH || state_.state == IN_PAD) {
    // When speech resumes during holding, the held frames go out before the current one, which
    // keeps them in order.
    for (ObjectPtr& held : held_frames_) queue->push_back(std::move(held));
    held_frames_.clear();
    queue->push_back(feature);
    passed = true;
  } else if (state_.state == HOLDING) {
    held_frames_.push_back(feature);
  }

  if (params_.send_empty_frames() && !passed) {
    // Stands in for a feature that was dropped or held in this step. A held one may still follow
    // later, if speech resumes before the reset.
    queue->push_back(std::make_shared<EmptyFrameSignal>(t));
  }
  return Res();
}

REGISTER_CLASS(SegmenterStream);

}  // namespace vesko
