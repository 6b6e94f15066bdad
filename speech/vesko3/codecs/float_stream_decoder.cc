/*
 * Appends each float sample, rescaled by FloatSampleToPcmScale, to its channel's list one
 * fixed-size frame at a time, with the frame size derived from the channel count.
 */
#include "speech/vesko3/codecs/float_stream_decoder.h"

#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

float FloatSampleToPcmScale(float x) {
  const float scaled = x * 32768.0f;
  // Must precede the clamp: fmax ignores a NaN and would return -32768.
  if (std::isnan(scaled)) return 0.0f;
  // An input of 1.0 scales to 32768 and is cut to 32767.
  const float clamped = std::fmin(std::fmax(scaled, -32768.0f), 32767.0f);
  return static_cast<float>(std::lroundf(clamped));
}

bool FloatStreamDecoder::SetNumChannels(int num_channels) {
  // A count refused by the base class leaves the maximum frame size unchanged.
  if (!StreamDecoder::SetNumChannels(num_channels)) return false;
  SetMaxFrameSize(static_cast<int>(sizeof(float)) * num_channels);
  return true;
}

void FloatStreamDecoder::DecodeFrame(const uint8_t* frame, int input_count,
                                     ChannelList* output) {
  CHECK(static_cast<int>(sizeof(float)) * num_channels_ == input_count);
  if (static_cast<int>(output->size()) != num_channels_) {
    // Samples of earlier frames stay, as each frame only appends.
    output->resize(num_channels_);
  }
  for (int i = 0; i < num_channels_; ++i) {
    float x;
    // Samples are little-endian, as are the targets this code runs on.
    std::memcpy(&x, frame + i * sizeof(float), sizeof(float));
    (*output)[i].push_back(FloatSampleToPcmScale(x));
  }
}

int FloatStreamDecoder::FixedFrameSize() const {
  return static_cast<int>(sizeof(float)) * num_channels_;
}

bool FloatStreamDecoder::NextFrameSize(const uint8_t* /*data*/, int /*size*/,
                                       int* frame_size) {
  *frame_size = FixedFrameSize();
  // The size never depends on the data, so it is always known.
  return true;
}

REGISTER_CLASS(FloatStreamDecoder);

}  // namespace vesko
