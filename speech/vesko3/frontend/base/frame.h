// vesko::Frame: the feature values of one time step, in one or more channels.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_
#define SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_

#include <cstdint>
#include <vector>

#include "speech/vesko3/core/object.h"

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

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_FRAME_H_
