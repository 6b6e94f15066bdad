// vesko::Frame: the feature values of one time step, in one or more channels.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_
#define SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/vesko3/core/object.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// A channel is an alternative feature vector of the same time step (for
// example the same features under several transforms), not an audio channel.
// Frames are immutable once shared.
class Frame : public Object {
 public:
  // timestamp 0, index 0, dimension 0, one empty channel and one scalar 0.0.
  Frame() { Resize(); }

  // Brings channels and channel_scalars to num_channels entries and every
  // channel to dimension values (new values 0.0). int_frame_ is untouched.
  void Resize();
  // Requires an empty int_frame_ (a fatal check); sets dimension and resizes.
  void SetDimension(int32_t d);
  // The size of int_frame_ when it is not empty, else the length of channel 0.
  int32_t Dimension() const;
  // Channel 0, the frame proper. A producer may resize it through
  // MutableFrame() without touching dimension; Dimension() follows it.
  const std::vector<float>& GetFrame() const { return channels[0]; }
  std::vector<float>* MutableFrame() { return &channels[0]; }

  // Start time in nanoseconds since the start of the audio.
  int64_t timestamp = 0;
  // Sequence number within its stream.
  int32_t index = 0;
  int32_t dimension = 0;
  int32_t num_channels = 1;
  std::vector<std::vector<float>> channels;
  // An alternative 8-bit form of the values; empty for float frames.
  std::vector<uint8_t> int_frame_;
  // One extra value per channel (a transform's log-determinant, else 0.0).
  std::vector<float> channel_scalars;
};

// Hands out the tagged output frames of one producing stream and takes each
// back when its last reference goes, so that its value buffers are reused
// instead of allocated anew for every frame. A frame from New is in the state
// of a newly constructed Frame, with the given tag. Any thread may drop the
// last reference; New is called by the producing stream's reader.
class FramePool {
 public:
  FramePool();

  std::shared_ptr<TaggedObject<Frame>> New(std::string tag);

 private:
  // Returned frames, outliving the pool while frames are out.
  class Slots {
   public:
    ~Slots();
    // A returned frame, or null.
    TaggedObject<Frame>* Take();
    // Keeps frame for reuse while a slot is free, else deletes it.
    void Put(TaggedObject<Frame>* frame);

   private:
    // Enough for the frames one input chunk yields and those still held
    // downstream.
    static constexpr int kSlots = 16;
    std::atomic<TaggedObject<Frame>*> slots_[kSlots] = {};
  };

  std::shared_ptr<Slots> slots_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_
