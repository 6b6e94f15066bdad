/*
 * Appends each chunk behind the samples kept from the last call, windows and transforms the frames
 * that are now complete, and moves the unconsumed tail to the front of the buffer. The frames of a
 * call share one set of FFT arrays, so a subclass must take what it needs before ComputeFrame
 * returns.
 */
#include "audio/aurl/common/spectrogram.h"

#include <algorithm>
#include <cstring>

#include "audio/aurl/common/real_fft.h"
#include "base/logging.h"

namespace audio_aurl {

Spectrogram::Spectrogram(int max_num_samples,
                         const std::vector<float>& fft_window, int fft_step,
                         int fft_length)
    : max_num_samples_(max_num_samples),
      fft_window_(fft_window),
      fft_step_(fft_step),
      fft_length_(fft_length),
      fft_frame_size_(fft_length / 2 + 1),
      buffer_capacity_(static_cast<int32_t>(fft_window.size()) - 1 +
                       max_num_samples) {
  CHECK_GT(max_num_samples, 0);
  CHECK(!fft_window.empty());
  CHECK_GT(fft_step, 0);
  // A larger step could consume more than is buffered: with a window of 4 and a step of 6, four
  // samples would give one frame and leave a count of -2.
  CHECK_LE(fft_step, fft_window.size());
  CHECK(fft_length == 32 || fft_length == 64 || fft_length == 256 ||
        fft_length == 512 || fft_length == 1024 || fft_length == 2048)
      << ": Unsupported fft_length: " << fft_length;
  CHECK_GE(fft_length, fft_window.size());
  // Fewer than W samples remain after a call, so W - 1 + max_num_samples is enough: 511 + 4000 =
  // 4511 for a window of 512.
  samples_.assign(buffer_capacity_, 0.0f);
  fft_input_.assign(fft_length_, 0.0f);
  fft_output_.assign(fft_length_, 0.0f);
  fft_work_.assign(fft_length_, 0.0f);
}

Spectrogram::~Spectrogram() = default;

int Spectrogram::ComputeSpectrogram(const float* samples, int num_samples) {
  CHECK_GT(num_samples, 0);
  CHECK_LE(num_samples, max_num_samples_);
  std::memcpy(samples_.data() + num_buffered_, samples,
              sizeof(float) * num_samples);
  num_buffered_ += num_samples;
  return ComputeFrames();
}

int Spectrogram::NumFramesReady(int count) const {
  const int window = static_cast<int>(fft_window_.size());
  if (count < window) return 0;
  return (count - window) / fft_step_ + 1;
}

int Spectrogram::ComputeFrames() {
  const int window = static_cast<int>(fft_window_.size());
  if (num_buffered_ < window) return 0;
  const int n = NumFramesReady(num_buffered_);
  for (int i = 0; i < n; ++i) {
    const float* frame = samples_.data() + static_cast<size_t>(i) * fft_step_;
    for (int j = 0; j < window; ++j) fft_input_[j] = frame[j] * fft_window_[j];
    std::fill(fft_input_.begin() + window, fft_input_.end(), 0.0f);
    ComputeFft();
    ComputeFrame(fft_output_.data(), i);
  }
  const int consumed = n * fft_step_;
  num_buffered_ -= consumed;
  // The tail can be longer than the distance it moves, as with 416 samples left after one step of
  // 256, so the ranges may overlap and memcpy would not do.
  std::memmove(samples_.data(), samples_.data() + consumed,
               sizeof(float) * num_buffered_);
  return n;
}

void Spectrogram::ComputeFft() {
  RealFft(fft_length_, fft_input_.data(), fft_work_.data(),
          fft_output_.data());
}

}  // namespace audio_aurl
