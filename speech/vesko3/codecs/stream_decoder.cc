/*
 * Cuts chunks of any size into frames for a derived decoder. Decode strips the header once,
 * completes the frame left over from the previous chunk, decodes runs of fixed-size frames, then
 * sizes the rest one by one and stores an unfinished tail. residual_expected_ is the full size of
 * that stored frame, 0 when there is none, and residual_filled_ counts the bytes held so far.
 * SetMaxFrameSize must provide the buffer before a frame can span chunks.
 */
#include "speech/vesko3/codecs/stream_decoder.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace vesko {

bool StreamDecoder::SetNumChannels(int num_channels) {
  if (num_channels < 1) return false;
  num_channels_ = num_channels;
  return true;
}

void StreamDecoder::Reset() {
  residual_filled_ = 0;
  residual_expected_ = 0;
  needs_header_ = true;
}

bool StreamDecoder::Flush(ChannelList* /*output*/) { return false; }

void StreamDecoder::SetMaxFrameSize(int max_frame_size) {
  max_frame_size_ = std::max(max_frame_size, 0);
  residual_.assign(max_frame_size_, 0);
  residual_filled_ = 0;
  residual_expected_ = 0;
}

void StreamDecoder::DecodeFrames(const uint8_t* frames, int count,
                                 ChannelList* output) {
  const int frame_size = FixedFrameSize();
  for (int i = 0; i < count; ++i) {
    DecodeFrame(frames + static_cast<size_t>(i) * frame_size, frame_size,
                output);
  }
}

void StreamDecoder::Decode(const uint8_t* data, int size,
                           ChannelList* output) {
  if (data == nullptr || size < 0) size = 0;
  int sum = 0;
  if (needs_header_) {
    // A header and a stored frame never meet in one call, since Reset clears both residual
    // counters when it asks for a header. The copy below can therefore start at data.
    sum = std::clamp(ParseHeader(data, size), 0, size);
    needs_header_ = false;
  }
  if (residual_expected_ != 0) {
    const int copied =
        std::min(size, residual_expected_ - residual_filled_);
    if (copied > 0) {
      std::memcpy(residual_.data() + residual_filled_, data, copied);
    }
    residual_filled_ += copied;
    if (residual_filled_ < residual_expected_) return;
    DecodeFrame(residual_.data(), residual_expected_, output);
    residual_filled_ = 0;
    residual_expected_ = 0;
    sum += copied;
  }
  // Fixed-size frames that fit the residual buffer: the whole frames are
  // decoded in one run, the rest goes through the loop below into the
  // residual buffer, as frame-by-frame sizing would do.
  const int fixed = FixedFrameSize();
  if (fixed > 0 && fixed <= max_frame_size_ && sum < size) {
    // With 8-byte frames, 21 remaining bytes give a count of 2, and the last 5 go to the loop.
    const int count = (size - sum) / fixed;
    if (count > 0) {
      DecodeFrames(data + sum, count, output);
      sum += count * fixed;
    }
  }
  while (sum < size) {
    const int remaining = size - sum;
    int frame_size = 0;
    const bool ok = NextFrameSize(data + sum, remaining, &frame_size);
    if (frame_size <= 0) {
      // A frame of no bytes would never advance.
      LOG(WARNING) << "Invalid frame size " << frame_size;
      break;
    }
    if (max_frame_size_ > 0 && frame_size > max_frame_size_) {
      LOG(WARNING) << "Invalid frame size " << frame_size << " vs. "
                   << max_frame_size_;
      residual_filled_ = 0;
      residual_expected_ = 0;
      break;
    }
    if (max_frame_size_ == 0 && frame_size != remaining) {
      LOG(WARNING) << "Without a residual buffer, all input data ("
                   << remaining << " bytes) must be consumed, but the next "
                   << "frame was expected to be " << frame_size << " bytes).";
      break;
    }
    if (ok) {
      if (sum + frame_size > size) {
        // The tail fits, because the checks above let through only frames of at most
        // max_frame_size_ bytes. Without a buffer the frame equals the remainder and never gets
        // here.
        std::memcpy(residual_.data(), data + sum, remaining);
        residual_expected_ = frame_size;
        residual_filled_ = remaining;
        break;
      }
      DecodeFrame(data + sum, frame_size, output);
    }
    sum += frame_size;
  }
  const int channels = static_cast<int>(output->size());
  if (channels != 0 && channels != num_channels_ && !warned_channels_) {
    warned_channels_ = true;
    LOG(ERROR) << "StreamDecoder configured for " << num_channels_
               << " output channels but decoded frame actually has "
               << channels << " channels.";
  }
}

}  // namespace vesko
