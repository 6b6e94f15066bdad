/*
 * Sizes frames and recycles the ones a stream hands out. FramePool::New takes a returned frame
 * from a slot or allocates one, and the deleter of the shared pointer puts it back through Put.
 * The slots are shared by the pool and the frames in use, and are changed by atomic operations
 * alone.
 */
#include "speech/vesko3/frontend/base/frame.h"

#include "base/logging.h"

namespace vesko {

void Frame::Resize() {
  // Negative counts are treated as 0. Values that still fit are kept, so growing {1, 2} to
  // dimension 3 gives {1, 2, 0}.
  const size_t n = num_channels > 0 ? static_cast<size_t>(num_channels) : 0;
  channels.resize(n);
  channel_scalars.resize(n, 0.0f);
  const size_t d = dimension > 0 ? static_cast<size_t>(dimension) : 0;
  for (std::vector<float>& channel : channels) channel.resize(d, 0.0f);
}

void Frame::SetDimension(int32_t d) {
  // Reported at the frame source's own position.
  if (int_frame_.size() != 0) {
    base_logging::FatalLogMessage(
        "speech/vesko3/frontend/base/frame", 37,
        *base_logging::MakeCheckOpString(int_frame_.size(), 0,
                                         "int_frame_.size() == 0"));
  }
  dimension = d;
  Resize();
}

FramePool::FramePool() : slots_(std::make_shared<Slots>()) {}

std::shared_ptr<TaggedObject<Frame>> FramePool::New(std::string tag) {
  TaggedObject<Frame>* frame = slots_->Take();
  if (frame == nullptr) {
    frame = new TaggedObject<Frame>(std::move(tag));
  } else {
    // Back to the state of Frame(), keeping the capacity of channel 0.
    frame->timestamp = 0;
    frame->index = 0;
    frame->dimension = 0;
    frame->num_channels = 1;
    frame->channels.resize(1);
    frame->channels[0].clear();
    frame->int_frame_.clear();
    frame->channel_scalars.assign(1, 0.0f);
    frame->set_tag(std::move(tag));
  }
  // The deleter holds its own reference to the slots, so a frame released after the pool is gone
  // still has somewhere to go.
  std::shared_ptr<Slots> slots = slots_;
  return std::shared_ptr<TaggedObject<Frame>>(
      frame, [slots = std::move(slots)](TaggedObject<Frame>* done) {
        slots->Put(done);
      });
}

FramePool::Slots::~Slots() {
  // Frames still in use aren't in a slot, so they aren't deleted twice; deleting a null slot does
  // nothing.
  for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
}

TaggedObject<Frame>* FramePool::Slots::Take() {
  for (auto& slot : slots_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    // Acquire: the last user's writes to the frame happen before its reuse.
    TaggedObject<Frame>* frame = slot.exchange(nullptr, std::memory_order_acquire);
    // Another thread may have emptied the slot since the check above, so the exchanged value is
    // tested again.
    if (frame != nullptr) return frame;
  }
  return nullptr;
}

void FramePool::Slots::Put(TaggedObject<Frame>* frame) {
  for (auto& slot : slots_) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    TaggedObject<Frame>* expected = nullptr;
    // Stores only if the slot is still null, so two threads can't overwrite each other's frame.
    // Release pairs with the acquire in Take.
    if (slot.compare_exchange_strong(expected, frame, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // Reached when no slot could be claimed, which limits the pool to 16 idle frames.
  delete frame;
}

int32_t Frame::Dimension() const {
  // Both results come from actual lengths, not from the dimension field, which may lag behind.
  if (!int_frame_.empty()) return static_cast<int32_t>(int_frame_.size());
  return channels.empty() ? 0 : static_cast<int32_t>(channels[0].size());
}

}  // namespace vesko
