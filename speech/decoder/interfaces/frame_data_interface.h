// speech::FrameDataInterface<T>: read access to a window of feature frames
// addressed by absolute frame number within the utterance (0 = first frame).
// Reading a frame older than StartFrame() or not yet delivered is outside
// the contract.
#ifndef SPEECH_DECODER_INTERFACES_FRAME_DATA_INTERFACE_H_
#define SPEECH_DECODER_INTERFACES_FRAME_DATA_INTERFACE_H_

#include <cstdint>
#include <vector>

namespace speech {

template <typename T>
class FrameDataInterface {
 public:
  virtual ~FrameDataInterface() = default;

  // Frames delivered so far (one past the newest frame's index).
  virtual int32_t NumFrames() const = 0;
  // Values per frame; 0 while no frame is held.
  virtual int32_t Dimension() const = 0;
  // Values that GetFramePointer(k) points at, frame k being held. Sources
  // whose frames can differ in width (a ring of pipeline frames) give each
  // frame's own; readers bound a frame's reads by it, not by Dimension().
  virtual int32_t FrameDimension(int32_t k) const { return Dimension(); }
  // Index of the oldest frame still held.
  virtual int32_t StartFrame() const = 0;
  // One past the newest frame's index.
  virtual int32_t EndFrame() const = 0;
  // Time between frames in seconds.
  virtual float FramePeriod() const = 0;
  // Copies channel 0 (or the given channel) of frame k into *out; returns 0.
  virtual int32_t GetFrame(int32_t k, std::vector<T>* out) const = 0;
  virtual int32_t GetFrame(int32_t k, int32_t channel,
                           std::vector<T>* out) const = 0;
  // Points *out at channel 0 of frame k without copying; valid while frame
  // k is held. Returns 0.
  virtual int32_t GetFramePointer(int32_t k, const T** out) const = 0;
  // The same for a channel (the regression class of a transformed frame).
  // Returns 0.
  virtual int32_t GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                              const T** out) const = 0;
  // The per-channel value of frame k (a transform's log-determinant).
  virtual float GetChannelValue(int32_t k, int32_t channel) const = 0;
  // Channels per frame; 0 while no frame is held.
  virtual int32_t NumChannels() const = 0;
};

}  // namespace speech

#endif  // SPEECH_DECODER_INTERFACES_FRAME_DATA_INTERFACE_H_
