/*
 * Turns size-prefixed Opus packets into per-channel float samples by giving the base class's
 * framing loop two kinds of frame in turn. NextFrameSize and DecodeFrame share payload_size_,
 * where 0 means that the next frame is a prefix. Only payloads reach libopus, whose decoder keeps
 * state from packet to packet, so they must arrive in stream order.
 */
#include "speech/vesko3/codecs/opus_stream_decoder.h"

#include <opus.h>

#include "base/logging.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

namespace {

// The longest Opus packet lasts 120 ms.
constexpr int kMaxSamplesPerChannel = OpusStreamDecoder::kSampleRate * 120 / 1000;

}  // namespace

OpusStreamDecoder::OpusStreamDecoder() {
  // 0xffff is the largest size a 16-bit prefix can announce, so no payload exceeds the residual
  // buffer.
  SetMaxFrameSize(0xffff);
  SetNumChannels(1);
}

OpusStreamDecoder::~OpusStreamDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

bool OpusStreamDecoder::SetNumChannels(int num_channels) {
  if (num_channels != 1 && num_channels != 2) return false;
  int error = OPUS_OK;
  // The new decoder is made before the old one is released, so a failed call leaves the previous
  // decoder and channel count in use.
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, num_channels, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    LOG(ERROR) << "Opus decoder not created: " << opus_strerror(error);
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return false;
  }
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
  decoder_ = decoder;
  num_channels_ = num_channels;
  pcm_.assign(static_cast<size_t>(kMaxSamplesPerChannel) * num_channels, 0);
  payload_size_ = 0;
  return true;
}

void OpusStreamDecoder::Reset() {
  StreamDecoder::Reset();
  payload_size_ = 0;
  if (decoder_ != nullptr) opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
}

bool OpusStreamDecoder::NextFrameSize(const uint8_t* /*data*/, int /*size*/,
                                      int* frame_size) {
  *frame_size = payload_size_ > 0 ? payload_size_ : kPacketHeaderSize;
  return true;
}

void OpusStreamDecoder::DecodeFrame(const uint8_t* frame, int size,
                                    ChannelList* output) {
  if (payload_size_ == 0) {
    CHECK_EQ(size, kPacketHeaderSize);
    // Low byte first: 0x2c 0x01 gives 300, so the next frame is 300 bytes. A size of 0 leaves
    // payload_size_ at 0, and the next frame is again read as a prefix.
    payload_size_ = frame[0] | (frame[1] << 8);
    return;
  }
  CHECK_EQ(size, payload_size_);
  // Cleared before decoding, so a rejected packet still leaves the framing at the next prefix.
  payload_size_ = 0;
  DecodePacket(frame, size, output);
}

void OpusStreamDecoder::DecodePacket(const uint8_t* packet, int size,
                                     ChannelList* output) {
  const int samples = opus_decode(decoder_, packet, size, pcm_.data(),
                                  kMaxSamplesPerChannel, /*decode_fec=*/0);
  if (samples < 0) {
    LOG(WARNING) << "Opus packet of " << size
                 << " bytes not decoded: " << opus_strerror(samples);
    return;
  }
  if (static_cast<int>(output->size()) != num_channels_) {
    output->resize(num_channels_);
  }
  for (int c = 0; c < num_channels_; ++c) {
    std::vector<float>& channel = (*output)[c];
    channel.reserve(channel.size() + samples);
    for (int i = 0; i < samples; ++i) {
      channel.push_back(static_cast<float>(pcm_[i * num_channels_ + c]));
    }
  }
}

REGISTER_CLASS(OpusStreamDecoder);

}  // namespace vesko
