#include "speech/vesko3/decoder/frame_buffer.h"

#include "base/logging.h"

namespace vesko {

FrameBuffer::FrameBuffer(int32_t capacity) {
  CHECK_GT(capacity, 0);
  ring_.resize(capacity);
}

void FrameBuffer::AddFrame(std::shared_ptr<const Frame> frame) {
  const int32_t cap = capacity();
  if (size_ == cap) {
    ring_[head_].reset();
    head_ = (head_ + 1) % cap;
    --size_;
  }
  ring_[(head_ + size_) % cap] = std::move(frame);
  ++size_;
  ++count_;
}

void FrameBuffer::Clear() {
  for (auto& f : ring_) f.reset();
  head_ = 0;
  size_ = 0;
}

const Frame& FrameBuffer::At(int32_t k) const {
  CHECK(k >= StartFrame() && k < EndFrame())
      << "frame " << k << " is not held (held: " << StartFrame() << " to "
      << EndFrame() << ")";
  return *ring_[(head_ + (k - StartFrame())) % capacity()];
}

int32_t FrameBuffer::Dimension() const {
  if (size_ == 0) return 0;
  return ring_[head_]->Dimension();
}

float FrameBuffer::FramePeriod() const {
  LOG(FATAL) << "FramePeriod() not implemented";
  return 0;
}

int32_t FrameBuffer::GetFrame(int32_t k, std::vector<float>* out) const {
  return GetFrame(k, 0, out);
}

int32_t FrameBuffer::GetFrame(int32_t k, int32_t channel,
                              std::vector<float>* out) const {
  const Frame& f = At(k);
  CHECK(channel >= 0 && channel < static_cast<int32_t>(f.channels.size()));
  *out = f.channels[channel];
  return 0;
}

int32_t FrameBuffer::GetFramePointer(int32_t k, const float** out) const {
  return GetFrameWithRegressionClass(k, 0, out);
}

int32_t FrameBuffer::GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                                 const float** out) const {
  const Frame& f = At(k);
  CHECK(channel >= 0 && channel < static_cast<int32_t>(f.channels.size()));
  *out = f.channels[channel].data();
  return 0;
}

float FrameBuffer::GetChannelValue(int32_t k, int32_t channel) const {
  const Frame& f = At(k);
  CHECK(channel >= 0 && channel < static_cast<int32_t>(f.channel_scalars.size()));
  return f.channel_scalars[channel];
}

int32_t FrameBuffer::NumChannels() const {
  if (size_ == 0) return 0;
  return static_cast<int32_t>(ring_[head_]->channels.size());
}

}  // namespace vesko
