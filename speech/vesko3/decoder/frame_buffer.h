// vesko::FrameBuffer: the decoder's frame source. Holds the most recent
// frames in a ring of fixed capacity and addresses them by their global
// number (counted from the first frame added).
#ifndef SPEECH_VESKO3_DECODER_FRAME_BUFFER_H_
#define SPEECH_VESKO3_DECODER_FRAME_BUFFER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/decoder/interfaces/feature_interface.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "util/brix/circularbuffer.h"

namespace vesko {

class FrameBuffer : public speech::FeatureInterface<float> {
 public:
  // capacity must be positive.
  explicit FrameBuffer(int32_t capacity);

  // Drops the oldest frame when the ring is full, then appends.
  void AddFrame(std::shared_ptr<const Frame> frame);
  // Releases every held frame; the count of frames added stays.
  void Clear();

  int32_t NumFrames() const override { return count_; }
  // Of the oldest held frame: its integer-frame size when not empty, else the
  // length of its channel 0; 0 while empty.
  int32_t Dimension() const override;
  // The length of channel 0 of frame k (0 without channels); frame k must be
  // held (a fatal check otherwise).
  int32_t FrameDimension(int32_t k) const override;
  int32_t StartFrame() const override { return count_ - ring_.size(); }
  int32_t EndFrame() const override { return count_; }
  float FramePeriod() const override;  // fatal: not provided
  int32_t GetFrame(int32_t k, std::vector<float>* out) const override;
  int32_t GetFrame(int32_t k, int32_t channel, std::vector<float>* out) const override;
  int32_t GetFramePointer(int32_t k, const float** out) const override;
  int32_t GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                      const float** out) const override;
  float GetChannelValue(int32_t k, int32_t channel) const override;
  int32_t NumChannels() const override;

  int32_t capacity() const { return ring_.capacity(); }
  int32_t size() const { return ring_.size(); }

  // Frame k, which must be held (a fatal check otherwise).
  const Frame& At(int32_t k) const;

 private:

  brix::CircularBuffer<std::shared_ptr<const Frame>> ring_;
  int32_t count_ = 0;  // frames ever added
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_FRAME_BUFFER_H_
