#include "speech/vesko3/frontend/framer.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/sample_conversion.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

// The longest frame a configuration may ask for (about 70 minutes at
// 16 kHz), so that a bad setting cannot demand gigabytes per tag.
constexpr int64_t kMaxFrameSamples = int64_t{1} << 26;

}  // namespace

Framer::TagBuffer::TagBuffer(const Settings& settings,
                             const ResourceManager* manager)
    : settings_(settings),
      manager_(manager),
      ring_(settings.frame_samples + settings.pad_samples, 0.0f),
      countdown_(settings.frame_samples + settings.pad_samples) {}

void Framer::TagBuffer::SetSamples(
    std::shared_ptr<const Vector<float>> samples) {
  current_samples_ = std::move(samples);
  sample_index_ = 0;
}

void Framer::TagBuffer::Push(float value) {
  const int32_t capacity = static_cast<int32_t>(ring_.size());
  if (ring_size_ == capacity) {
    // Full: the oldest sample leaves.
    ring_front_ = (ring_front_ + 1) % capacity;
    --ring_size_;
  }
  ring_[(ring_front_ + ring_size_) % capacity] = value;
  ++ring_size_;
}

std::shared_ptr<TaggedObject<Frame>> Framer::TagBuffer::NextFrame(
    const std::string& tag) {
  if (current_samples_ == nullptr) return nullptr;
  const std::vector<float>& samples = current_samples_->values;
  const int32_t length = static_cast<int32_t>(samples.size());
  if (skipped_ < settings_.skip_samples) {
    const int32_t k =
        std::min(settings_.skip_samples - skipped_,
                 std::max(length - sample_index_, 0));
    sample_index_ += k;
    skipped_ += k;
  }
  while (true) {
    if (sample_index_ >= length) {
      current_samples_ = nullptr;
      sample_index_ = 0;
      return nullptr;
    }
    if (inserted_ < settings_.zeros_to_insert) {
      Push(0.0f);
      ++inserted_;
    } else {
      Push(samples[sample_index_++]);
    }
    // A step of 0 samples leaves the countdown at 0 after the first frame:
    // the samples are consumed and no further frame is made.
    if (countdown_ > 0 && --countdown_ == 0) break;
  }
  const int32_t capacity = static_cast<int32_t>(ring_.size());
  auto frame = std::make_shared<TaggedObject<Frame>>(tag);
  frame->SetDimension(capacity);
  frame->index = next_index_++;
  frame->timestamp = next_start_;
  std::vector<float>& values = frame->channels[0];
  for (int32_t i = 0; i < ring_size_; ++i) {
    values[i] = ring_[(ring_front_ + i) % capacity];
  }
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
  const float rate =
      framer.has_sample_rate() ? framer.sample_rate() : session.sample_rate();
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
  settings.step_ns = ClampToInt64(settings.step_samples * 1e9 / rate);
  if (framer.skip_initial_ms() >= 0.0f) {
    settings.skip_samples =
        SecondsToSamples(rate, framer.skip_initial_ms() / 1000.0);
  } else {
    settings.zeros_to_insert =
        SecondsToSamples(rate, -framer.skip_initial_ms() / 1000.0);
  }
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
