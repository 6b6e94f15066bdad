// 32-bit float audio: a frame is one little-endian float per channel, a
// value nominally in [-1, 1], stored on the 16-bit PCM scale.
#ifndef SPEECH_VESKO3_CODECS_FLOAT_STREAM_DECODER_H_
#define SPEECH_VESKO3_CODECS_FLOAT_STREAM_DECODER_H_

#include <cstdint>

#include "speech/vesko3/codecs/stream_decoder.h"

namespace vesko {

// x · 32768 rounded to the nearest integer, halves away from zero, and
// clamped to [-32768, 32767]; NaN gives 0. The clamp comes first, so huge
// values and infinities stay defined.
float FloatSampleToPcmScale(float x);

class FloatStreamDecoder : public StreamDecoder {
 public:
  FloatStreamDecoder() { SetMaxFrameSize(sizeof(float)); }

  // Accepts any count of one or more; the residual buffer holds one frame.
  bool SetNumChannels(int num_channels) override;

 protected:
  void DecodeFrame(const uint8_t* frame, int input_count,
                   ChannelList* output) override;
  int FixedFrameSize() const override;
  int ParseHeader(const uint8_t* /*data*/, int /*size*/) override { return 0; }
  bool NextFrameSize(const uint8_t* data, int size, int* frame_size) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_FLOAT_STREAM_DECODER_H_
