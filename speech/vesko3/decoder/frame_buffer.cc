/*
 * Keeps the newest shared frames in a fixed-size ring and serves them by global frame number.
 * AddFrame advances a running count, the held range is derived from that count and the ring size,
 * and reads of a numbered frame go through At, which turns the number into a ring position and
 * aborts outside the range. A bad channel is handled more softly by the vector and pointer reads,
 * which return an error code and an empty or null output.
 */
#include "speech/vesko3/decoder/frame_buffer.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {

namespace {
// Called from the initializer list, so a capacity of zero or less aborts before the ring is built
// with it.
int32_t PositiveCapacity(int32_t capacity) {
  CHECK_GT(capacity, 0);
  return capacity;
}
}  // namespace

FrameBuffer::FrameBuffer(int32_t capacity) : ring_(PositiveCapacity(capacity)) {}

void FrameBuffer::AddFrame(std::shared_ptr<const Frame> frame) {
  // The oldest frame is released before the new one is stored.
  if (ring_.full()) ring_.pop_front();
  ring_.push_back(std::move(frame));
  // Not lowered by eviction or Clear, so frame numbers are not reused.
  ++count_;
}

void FrameBuffer::Clear() { ring_.clear(); }

// After five frames in a ring of three, StartFrame() is 2, so frame 4 sits at index 2. Once the
// frame is evicted or cleared, this buffer no longer keeps the returned reference alive.
const Frame& FrameBuffer::At(int32_t k) const {
  CHECK(k >= StartFrame() && k < EndFrame())
      << "frame " << k << " is not held (held: " << StartFrame() << " to "
      << EndFrame() << ")";
  return *ring_[k - StartFrame()];
}

int32_t FrameBuffer::Dimension() const {
  if (ring_.empty()) return 0;
  return ring_.front()->Dimension();
}

int32_t FrameBuffer::FrameDimension(int32_t k) const {
  const Frame& f = At(k);
  return f.channels.empty() ? 0 : static_cast<int32_t>(f.channels[0].size());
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
  // Frames of fewer channels than the model's classes come from the
  // pipeline definition; the reader reports the failed read.
  if (channel < 0 || channel >= static_cast<int32_t>(f.channels.size())) {
    out->clear();
    return STREAM_INVALID_FRAME_DIMENSION;
  }
  *out = f.channels[channel];
  return 0;
}

int32_t FrameBuffer::GetFramePointer(int32_t k, const float** out) const {
  return GetFrameWithRegressionClass(k, 0, out);
}

// Lends the frame's own storage instead of copying it, so the pointer is good only while that
// frame is alive; use GetFrame to keep the values longer.
int32_t FrameBuffer::GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                                 const float** out) const {
  const Frame& f = At(k);
  if (channel < 0 || channel >= static_cast<int32_t>(f.channels.size())) {
    *out = nullptr;
    return STREAM_INVALID_FRAME_DIMENSION;
  }
  *out = f.channels[channel].data();
  return 0;
}

float FrameBuffer::GetChannelValue(int32_t k, int32_t channel) const {
  const Frame& f = At(k);
  CHECK(channel >= 0 && channel < static_cast<int32_t>(f.channel_scalars.size()));
  return f.channel_scalars[channel];
}

int32_t FrameBuffer::NumChannels() const {
  if (ring_.empty()) return 0;
  return static_cast<int32_t>(ring_.front()->channels.size());
}

}  // namespace vesko
