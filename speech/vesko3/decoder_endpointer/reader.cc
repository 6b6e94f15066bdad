/*
 * Moves side-input frames from a reader thread into summaries for the decoder's side. Run reads
 * the frames and either passes them straight to the subclass's ProcessFrame or queues them, in
 * which case UpdateWithDecoderEvent drains the queue on its caller's thread. Both paths share the
 * last frame time, the newest event and the end flag under mutex_. One subclass maintains a deque
 * of silences, the other sends features to a model and folds its posteriors into a score. Frame
 * times are in nanoseconds and are converted before they are compared with decoder events.
 */
#include "speech/vesko3/decoder_endpointer/reader.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/endpointer_stream.h"

namespace vesko {
namespace {

constexpr absl::Duration kPollInterval = absl::Milliseconds(10);
// The wait fails only once this is exceeded: 10,000 polls of 10 ms make exactly 100 s and still
// allow another look, the 10,001st does not.
constexpr absl::Duration kMaxWait = absl::Seconds(100);

// Nanoseconds to microseconds, as unsigned values.
int64_t ToUsec(int64_t nanoseconds) {
  // Truncates, so 1999 gives 1. A negative time turns into a huge positive one (-1000 gives
  // 18446744073709550) and then counts as later than any ordinary target.
  return static_cast<int64_t>(static_cast<uint64_t>(nanoseconds) / 1000);
}

// Runs in the constructor's initializer list, so a null input aborts at construction and not later
// on the reader thread.
std::shared_ptr<InputStream> NonNullInput(std::shared_ptr<InputStream> input) {
  CHECK(input != nullptr);
  return input;
}

}  // namespace

ReaderClock ReaderClock::Real() {
  return {[] { return absl::Now(); }, [](absl::Duration d) { absl::SleepFor(d); }};
}

int64_t FrameTimeUsec(const Frame& frame) {
  // A decision about the frame at 10 ms that was made at 15 ms counts as 15000, so latency is
  // measured by when the decision became known.
  if (auto* decision = dynamic_cast<const EndpointerFrame*>(&frame)) {
    return ToUsec(decision->detected_time);
  }
  return ToUsec(frame.timestamp);
}

Reader::Reader(std::shared_ptr<InputStream> input, bool force_latency,
               int32_t force_decoder_latency_ms, ReaderClock clock)
    : input_(NonNullInput(std::move(input))),
      force_latency_(force_latency),
      force_decoder_latency_ms_(force_decoder_latency_ms),
      clock_(std::move(clock)) {}

Res Reader::Run() {
  for (;;) {
    ObjectPtr object;
    // Read without holding mutex_, since it may block and the getters and UpdateWithDecoderEvent
    // need the lock meanwhile.
    Res res = input_->Read(&object);
    if (res.IsError()) {
      if (!res.Is(END_OF_STREAM) && !res.Is(STREAM_CANCELED)) {
        LOG(ERROR) << "Read error: " << res;
      }
      MutexLock lock(&mutex_);
      // Lets a forced-latency wait finish with what is queued instead of polling until it times
      // out.
      end_of_stream_ = true;
      return res;
    }
    auto frame = std::dynamic_pointer_cast<const Frame>(object);
    // Objects that are not frames are dropped; they neither enter the queue nor advance the frame
    // time.
    if (frame == nullptr) continue;
    MutexLock lock(&mutex_);
    if (force_latency_) {
      pending_frames_.push_back(std::move(frame));
      continue;
    }
    // Set before processing, so a frame that fails still counts in the latency and the detected
    // time.
    last_frame_time_usec_ = FrameTimeUsec(*frame);
    res = ProcessFrame(frame, last_decoder_event_);
    if (res.IsError()) {
      end_of_stream_ = true;
      status_ = res;
      return res;
    }
  }
}

bool Reader::EnoughRead(int64_t target_usec) const {
  // The comparison is strict because another frame with the same time may follow: for a target of
  // 1200000 a newest frame at 1200000 keeps the wait going, one at 1300000 ends it. Looking only
  // at the back of the queue relies on frames arriving in time order.
  return end_of_stream_ || last_frame_time_usec_ > target_usec ||
         (!pending_frames_.empty() && FrameTimeUsec(*pending_frames_.back()) > target_usec);
}

Res Reader::UpdateWithDecoderEvent(const DecoderEvent& event) {
  {
    // Recorded without forced latency too, since Run passes it along with the next frame. The
    // block releases the lock before the wait.
    MutexLock lock(&mutex_);
    last_decoder_event_ = event;
  }
  if (!force_latency_) return Res();

  // Widened to 64 bits before multiplying. An event at 1000000 with 200 ms of latency gives
  // 1200000.
  const int64_t target_usec =
      event.end_time_usec() + int64_t{force_decoder_latency_ms_} * 1000;
  const absl::Time start = clock_.now();
  for (;;) {
    {
      // Taken anew in each round and released before the sleep; otherwise Run could not queue the
      // frames being waited for.
      MutexLock lock(&mutex_);
      if (EnoughRead(target_usec)) {
        while (!pending_frames_.empty() &&
               FrameTimeUsec(*pending_frames_.front()) <= target_usec) {
          const std::shared_ptr<const Frame> frame = pending_frames_.front();
          last_frame_time_usec_ = FrameTimeUsec(*frame);
          // A failing frame stays queued.
          RETURN_IF_ERROR(ProcessFrame(frame, last_decoder_event_));
          pending_frames_.pop_front();
        }
        return Res();
      }
    }
    // Polls: the reader thread signals nothing.
    clock_.sleep(kPollInterval);
    // Tested right after the sleep, before the queue is looked at again, so frames arriving during
    // the last sleep come too late.
    if (clock_.now() - start > kMaxWait) {
      return Res(JOIN_THREAD_FAILED, "Could not read enough frames.");
    }
  }
}

void Reader::EndWithoutThread(const Res& status) {
  MutexLock lock(&mutex_);
  end_of_stream_ = true;
  status_ = status;
}

int64_t Reader::DecoderLatencyMs() const {
  MutexLock lock(&mutex_);
  // Negative while the side input is behind: no frame yet and an event at 1000000 gives -1000.
  return (last_frame_time_usec_ - last_decoder_event_.end_time_usec()) / 1000;
}

int64_t Reader::DetectedTimeUsec() const {
  MutexLock lock(&mutex_);
  return std::max(last_frame_time_usec_, last_decoder_event_.end_time_usec());
}

Res AcousticEndpointerReader::ProcessFrame(const std::shared_ptr<const Frame>& frame,
                                           const DecoderEvent& last_event) {
  auto* decision = dynamic_cast<const EndpointerFrame*>(frame.get());
  if (decision == nullptr) return Res();
  MutexLock lock(&segments_mutex_);
  const int64_t t = ToUsec(decision->timestamp);
  const int64_t d = ToUsec(decision->detected_time);
  // Done before the size check and for speech frames too, so a silence ends at the first speech
  // frame: silence at 30 and 40 ms, then speech at 50 ms, gives 30000 to 50000.
  if (!segments_.empty() && segments_.back().open) {
    segments_.back().end_usec = t;
    segments_.back().decided_usec = d;
  }
  const int32_t size = decision->Dimension();
  if (size != 1) {
    LOG(ERROR) << "Expected frame size of 1; actual: " << size;
    return Res(STREAM_INVALID_FRAME_DIMENSION);
  }
  const float value =
      decision->int_frame_.empty() ? decision->channels[0][0] : decision->int_frame_[0];
  if (value == 1.0f) {
    // Only the change to speech closes a silence; its end was already set above.
    if (!in_speech_) {
      in_speech_ = true;
      if (!segments_.empty()) segments_.back().open = false;
    }
  } else if (in_speech_) {
    // Starts with no length and grows with the frames that follow. Silence before any speech does
    // not get here, because the initial segment is already open.
    segments_.push_back(SilenceSegment{t, t, d, true});
    in_speech_ = false;
  }
  // Silences the decoder has passed are of no more use.
  while (!segments_.empty() && !segments_.front().open &&
         segments_.front().end_usec <= last_event.end_time_usec()) {
    // Reached only for closed segments, so an open one survives however far the decoder is. An end
    // equal to the event's time counts as passed.
    segments_.pop_front();
  }
  return Res();
}

std::vector<SilenceSegment> AcousticEndpointerReader::GetSilenceSegments() const {
  MutexLock lock(&segments_mutex_);
  return std::vector<SilenceSegment>(segments_.begin(), segments_.end());
}

bool AcousticEndpointerReader::GetSilenceSegmentAt(int64_t time_usec,
                                                   SilenceSegment* silence) const {
  CHECK_NOTNULL(silence);
  // Searches a copy, newest first, so the lock is not held meanwhile. Both ends are inclusive, and
  // *silence is left untouched when nothing matches.
  const std::vector<SilenceSegment> segments = GetSilenceSegments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it->start_usec <= time_usec && (it->end_usec >= time_usec || it->open)) {
      *silence = *it;
      return true;
    }
  }
  return false;
}

float PhoneRate(const PhoneRateHistory& history, int32_t window_ms) {
  const int64_t n = static_cast<int64_t>(history.num_phones.size());
  const int64_t period = history.event_period_ms;
  // With these cases gone, i is at most n - 2, so the time span divided by below is never zero.
  if (period <= 0 || n < 2 || window_ms <= 0) return 0.0f;
  const int64_t total = (n - 1) * period;
  const int64_t start = total > window_ms ? total - window_ms : 0;
  // The counts are running totals, so the rate is a difference over time. For {0, 1, 3, 6} at 100
  // ms and a window of 150: total 300, start 150, i 1, hence (6 - 1) / 0.2 = 25.
  const int64_t i = start / period;
  const float seconds = static_cast<float>(total - i * period) / 1000.0f;
  return static_cast<float>(history.num_phones[n - 1] - history.num_phones[i]) / seconds;
}

std::shared_ptr<Frame> BuildModelFeatures(const Frame& frame, const DecoderEvent& event,
                                          const DecoderEndpointerModelFeatureBuilderParams& params,
                                          PhoneRateHistory* history) {
  // Measured once, between the first two calls, and then kept; -1 marks both fields as unset.
  // Events at 0 and 100000 give 100.
  if (history->event_period_ms == -1 && history->last_event_time_usec != -1) {
    history->event_period_ms =
        static_cast<int32_t>((event.end_time_usec() - history->last_event_time_usec) / 1000);
  }
  history->last_event_time_usec = event.end_time_usec();
  history->num_phones.push_back(event.num_phones());

  auto features = std::make_shared<Frame>();
  features->timestamp = frame.timestamp;
  features->index = frame.index;
  std::vector<float>& values = features->channels[0];
  using Params = DecoderEndpointerModelFeatureBuilderParams;
  // The order in the parameters is the order of the values in the model's input; an unknown
  // feature adds nothing.
  for (int feature : params.features()) {
    switch (feature) {
      case Params::ACOUSTICS:
        if (!frame.channels.empty()) {
          values.insert(values.end(), frame.channels[0].begin(), frame.channels[0].end());
        }
        break;
      case Params::SENTENCE_END_COST:
        values.push_back(event.has_sentence_end_cost() ? event.sentence_end_cost() : 6.0f);
        break;
      case Params::LAST_PHONE_TO_END_SEC:
        values.push_back(static_cast<float>(event.last_phone_to_end_ms() / 1000.0));
        break;
      case Params::CONTAINS_SPEECH:
        values.push_back(event.contains_speech() ? 1.0f : -1.0f);
        break;
      case Params::PHONES_RATE_OVER_1SEC:
        values.push_back(PhoneRate(*history, 1000));
        break;
      case Params::PHONES_RATE_OVER_2SEC:
        values.push_back(PhoneRate(*history, 2000));
        break;
      default:
        break;
    }
  }
  features->dimension = static_cast<int32_t>(values.size());
  return features;
}

Res EndToEndMicCloserReader::Init(const ResourceManager* /*resource_manager*/,
                                  const EndToEndMicCloserParams& params) {
  params_ = params;
  {
    MutexLock lock(&score_mutex_);
    // 1 is neutral for a product, and when closing below the threshold it lets the score sink from
    // the open side. Otherwise the score has to climb from 0.
    score_ = params_.use_product_of_posteriors() || params_.close_if_posterior_smaller_than_threshold()
                 ? 1.0f
                 : 0.0f;
  }
  // Created although Init fails, so that ProcessFrame can work once a model output is attached.
  model_input_ = std::make_shared<DataQueueStream>();
  return Res(STREAM_BROKEN, "EndToEndMicCloserReader is not portable.");
}

Res EndToEndMicCloserReader::ProcessFrame(const std::shared_ptr<const Frame>& frame,
                                          const DecoderEvent& last_event) {
  if (model_input_ == nullptr || model_output_ == nullptr) {
    return Res(STREAM_BROKEN, "EndToEndMicCloserReader is not portable.");
  }
  // Features go in before the posteriors are read: each call expects one output frame for its one
  // input frame.
  model_input_->Add(
      BuildModelFeatures(*frame, last_event, params_.feature_builder_params(), &phone_rate_history_));
  ObjectPtr object;
  RETURN_IF_ERROR(model_output_->Read(&object));
  auto* posteriors = dynamic_cast<const Frame*>(object.get());
  if (posteriors == nullptr) return Res(GENERIC_STREAM_FAILURE, "Non-frame object read.");
  static const std::vector<float> kNone;
  const std::vector<float>& values =
      posteriors->channels.empty() ? kNone : posteriors->channels[0];
  const int32_t index = params_.posterior_index();
  // With index 1 and a single posterior the message ends in "1 <= 1".
  if (index < 0 || static_cast<size_t>(index) >= values.size()) {
    return Res(GENERIC_STREAM_FAILURE,
               absl::StrCat("Posteriors does not have enough elements: ", values.size(), " <= ",
                            index));
  }
  float p = values[index];
  // Locked only after the model was read, so ShouldCloseMic does not wait for the model.
  MutexLock lock(&score_mutex_);
  // The product takes precedence if both modes are set. Posteriors 0.8 and 0.3 give a score of
  // 0.24.
  if (params_.use_product_of_posteriors()) {
    score_ *= p;
    p = score_;
  } else if (params_.use_ewma()) {
    score_ = (1.0f - params_.ewma_alpha()) * score_ + params_.ewma_alpha() * p;
    p = score_;
  }
  // Strict both ways, so a score equal to the threshold leaves the microphone open. The verdict is
  // recomputed for each frame and can return to false.
  close_mic_ = params_.close_if_posterior_smaller_than_threshold()
                   ? p < params_.posterior_threshold()
                   : p > params_.posterior_threshold();
  return Res();
}

bool EndToEndMicCloserReader::ShouldCloseMic() const {
  MutexLock lock(&score_mutex_);
  return close_mic_;
}

}  // namespace vesko
