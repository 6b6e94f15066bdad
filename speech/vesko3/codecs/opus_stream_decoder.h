// Opus audio without a container: the stream is a sequence of Opus packets,
// each preceded by its size in bytes as a little-endian 16-bit number (a
// size of 0 is an empty packet and is skipped). Packets are decoded with
// libopus at 16000 samples per second, the rate of the recognizer's front
// end, for one or two channels, into samples on the 16-bit PCM scale. A
// packet libopus rejects is logged and skipped.
#ifndef SPEECH_VESKO3_CODECS_OPUS_STREAM_DECODER_H_
#define SPEECH_VESKO3_CODECS_OPUS_STREAM_DECODER_H_

#include <cstdint>
#include <vector>

#include "speech/vesko3/codecs/stream_decoder.h"

struct OpusDecoder;

namespace vesko {

class OpusStreamDecoder : public StreamDecoder {
 public:
  static constexpr int kSampleRate = 16000;
  // The size prefix of every packet.
  static constexpr int kPacketHeaderSize = 2;

  OpusStreamDecoder();
  ~OpusStreamDecoder() override;

  // One or two channels.
  bool SetNumChannels(int num_channels) override;
  void Reset() override;

 protected:
  // The framing alternates between a packet's size prefix and its payload,
  // so that either may be split across chunks.
  void DecodeFrame(const uint8_t* frame, int size,
                   ChannelList* output) override;
  int ParseHeader(const uint8_t* /*data*/, int /*size*/) override { return 0; }
  bool NextFrameSize(const uint8_t* data, int size, int* frame_size) override;

 private:
  void DecodePacket(const uint8_t* packet, int size, ChannelList* output);

  OpusDecoder* decoder_ = nullptr;
  // The payload size announced by the last prefix; 0 while a prefix is due.
  int payload_size_ = 0;
  std::vector<int16_t> pcm_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CODECS_OPUS_STREAM_DECODER_H_
