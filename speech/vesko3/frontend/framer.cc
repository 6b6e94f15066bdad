/*
 * Converts the configured rate and durations into sample counts once, in Init, and then counts
 * samples down per tag to decide when a frame is due. ProcessData hands each input vector to the
 * TagBuffer of its tag and calls NextFrame until the vector is released, so the countdown and the
 * unfinished history carry over from one vector to the next. Init has to succeed before Connect,
 * which relies on the selector Init may have made, and before ProcessData, which fails otherwise.
 * An utterance end seen by PushOutput drops the buffers without flushing partial frames, so
 * indices, start times and the initial skip or zeros start afresh.
 */
#include "speech/vesko3/frontend/framer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/sample_conversion.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {

// The countdown starts at a whole frame length and not at the step, so the first frame waits until
// the history can fill it: 400 + 1 samples at 16 kHz with the default sizes.
Framer::TagBuffer::TagBuffer(const Settings& settings,
                             const ResourceManager* manager)
    : settings_(settings),
      manager_(manager),
      history_(2 * static_cast<size_t>(settings.frame_samples +
                                       settings.pad_samples),
               0.0f),
      frame_length_(settings.frame_samples + settings.pad_samples),
      countdown_(settings.frame_samples + settings.pad_samples) {}

// Replaces the held vector and its read position; the skip, zero and frame counters stay, because
// they span vectors.
void Framer::TagBuffer::SetSamples(
    std::shared_ptr<const Vector<float>> samples) {
  current_samples_ = std::move(samples);
  sample_index_ = 0;
}

void Framer::TagBuffer::Append(const float* values, int64_t count) {
  float* history = history_.data();
  if (count >= frame_length_) {
    // Only the newest frame length of them survives.
    if (values == nullptr) {
      std::fill(history, history + frame_length_, 0.0f);
    } else {
      std::copy(values + (count - frame_length_), values + count, history);
    }
    history_size_ = frame_length_;
    return;
  }
  const int32_t n = static_cast<int32_t>(count);
  if (history_size_ + n > static_cast<int32_t>(history_.size())) {
    // Here n is below the frame length, so an overflow means that history_size_ is above it and
    // keep equals it. With a length of 401 and room for 802, at 721 + 160 the newest 401 move to
    // the front and the 160 fit behind them. The ranges may overlap, which std::copy allows
    // because the target starts before the source.
    const int32_t keep = std::min(history_size_, frame_length_);
    std::copy(history + (history_size_ - keep), history + history_size_,
              history);
    history_size_ = keep;
  }
  if (values == nullptr) {
    std::fill(history + history_size_, history + history_size_ + n, 0.0f);
  } else {
    std::copy(values, values + n, history + history_size_);
  }
  history_size_ += n;
}

std::shared_ptr<TaggedObject<Frame>> Framer::TagBuffer::NextFrame(
    const std::string& tag) {
  if (current_samples_ == nullptr) return nullptr;
  const std::vector<float>& samples = current_samples_->values;
  const int32_t length = static_cast<int32_t>(samples.size());
  if (skipped_ < settings_.skip_samples) {
    // The skip can span vectors: with 160 to skip and a first vector of 100, this takes all 100,
    // and 60 of the next one.
    const int32_t k =
        std::min(settings_.skip_samples - skipped_,
                 std::max(length - sample_index_, 0));
    sample_index_ += k;
    skipped_ += k;
  }
  // Zeros to insert go in only while a real sample is waiting; a frame is
  // due when the countdown reaches 0.
  while (true) {
    if (sample_index_ >= length) {
      current_samples_ = nullptr;
      sample_index_ = 0;
      return nullptr;
    }
    // Taking at most the countdown ends the run exactly on the sample that completes a frame; the
    // rest of the vector waits for the next call.
    const int32_t wanted =
        countdown_ > 0 ? countdown_ : std::numeric_limits<int32_t>::max();
    int32_t n;
    if (inserted_ < settings_.zeros_to_insert) {
      n = std::min(settings_.zeros_to_insert - inserted_, wanted);
      Append(nullptr, n);
      inserted_ += n;
    } else {
      n = std::min(length - sample_index_, wanted);
      Append(samples.data() + sample_index_, n);
      sample_index_ += n;
    }
    if (countdown_ > 0) {
      countdown_ -= n;
      // The vector may be used up at this point but is still held. The next call notices that and
      // returns null, which is why ProcessData tests the frame.
      if (countdown_ == 0) break;
    }
  }
  // The countdown started at the frame length, so the history is full.
  auto frame = frame_pool_.New(tag);
  frame->index = next_index_++;
  frame->timestamp = next_start_;
  // What SetDimension(frame_length_) and a copy into its zeros would give.
  frame->dimension = frame_length_;
  const float* newest = history_.data() + history_size_;
  frame->channels[0].assign(newest - frame_length_, newest);
  // Start times count from 0 at the first frame, whether or not samples were skipped or zeros
  // inserted before it.
  next_start_ += settings_.step_ns;
  countdown_ = settings_.step_samples;

  TimelineBackendEvent event;
  event.Start(speech::logs::timeline::BackendRecognizerEvent::FRAME_ARRIVED,
              *frame, manager_);
  event.Finish();
  return frame;
}

Res Framer::Init(const Params& params) {
  const FramerParams framer = params.GetExtension(FramerParams::id);
  const RecognizerSessionParams& session =
      params.GetExtension(RecognizerSessionParams::id);
#ifdef SPEECH_PHONE_RECOGNIZER
  // The framer's own rate counts only when it is positive.
  const float rate =
      framer.sample_rate() > 0.0f ? framer.sample_rate() : session.sample_rate();
#else
  const float rate =
      framer.has_sample_rate() ? framer.sample_rate() : session.sample_rate();
#endif
  // The negated form also rejects a NaN rate.
  if (!(rate > 0.0f)) {
    return Res(INITIALIZATION_ERROR, "sample_rate must be positive");
  }
  Settings settings;
  settings.frame_samples =
      SecondsToSamples(rate, framer.frame_size_ms() * 0.001);
  settings.step_samples =
      SecondsToSamples(rate, framer.frame_step_ms() * 0.001);
  settings.pad_samples =
      framer.pad_for_preemphasis() ? framer.pad_for_preemphasis_samples() : 0;
  // Derived from the whole-sample step and not from frame_step_ms, so start times follow the
  // samples really consumed: 160 samples at 16000 Hz give 10000000 ns.
  settings.step_ns = ClampToInt64(settings.step_samples * 1e9 / rate);
  if (framer.skip_initial_ms() >= 0.0f) {
    settings.skip_samples =
        SecondsToSamples(rate, framer.skip_initial_ms() / 1000.0);
  } else {
    // A negative setting asks for leading zeros, so -20 ms at 8000 Hz gives 160. One of the two
    // counts stays 0.
    settings.zeros_to_insert =
        SecondsToSamples(rate, -framer.skip_initial_ms() / 1000.0);
  }
  // A step of no sample would make one frame per utterance and consume
  // the rest unseen.
  if (settings.step_samples == 0) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": frame_step_ms ", framer.frame_step_ms(),
                            " gives a step of 0 samples at ", rate,
                            " Hz; it must give at least 1."));
  }
  // Summed in 64 bits, since two large int32_t counts could overflow before the limit is tested.
  const int64_t frame_length =
      int64_t{settings.frame_samples} + settings.pad_samples;
  if (settings.frame_samples < 0 || settings.pad_samples < 0 ||
      settings.step_samples < 0 || settings.skip_samples < 0 ||
      settings.zeros_to_insert < 0 || frame_length < 1 ||
      frame_length > kMaxFrameSamples) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": invalid framing: frame ",
                            settings.frame_samples, " + pad ",
                            settings.pad_samples, " samples, step ",
                            settings.step_samples, ", skip ",
                            settings.skip_samples, ", zeros ",
                            settings.zeros_to_insert, "."));
  }
  params_ = framer;
  settings_ = settings;
  if (EffectiveChannelCount(params) > 1) {
    channel_selector_ = std::make_shared<ChannelSelector>();
    channel_selector_->set_name(name() + "_channel_selector");
    channel_selector_->SetResourceManager(GetResourceManager());
    RETURN_IF_ERROR(channel_selector_->Init(params));
  } else {
    channel_selector_ = nullptr;
  }
  // Existing buffers hold copies of the earlier settings, so they cannot be carried over.
  buffers_.clear();
  configured_ = true;
  return Res();
}

Res Framer::Connect(std::shared_ptr<InputStream> input) {
  if (channel_selector_ == nullptr) return TransitStream::Connect(input);
  RETURN_IF_ERROR(channel_selector_->Connect(std::move(input)));
  return TransitStream::Connect(channel_selector_);
}

Res Framer::ProcessData(InputPtr input, OutputQueue* queue) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const auto* tagged = dynamic_cast<const TaggedInterface*>(input.get());
  // The tag is read before input is moved into the buffer. Untagged input is framed under the
  // empty tag.
  const std::string tag = tagged != nullptr ? tagged->tag() : std::string();
  std::unique_ptr<TagBuffer>& buffer = buffers_[tag];
  if (buffer == nullptr) {
    buffer = std::make_unique<TagBuffer>(settings_, GetResourceManager());
  }
  buffer->SetSamples(std::move(input));
  while (buffer->HasSamples()) {
    auto frame = buffer->NextFrame(tag);
    if (frame != nullptr) queue->push_back(std::move(frame));
  }
  return Res();
}

Res Framer::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    buffers_.clear();
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(Framer);

}  // namespace vesko
