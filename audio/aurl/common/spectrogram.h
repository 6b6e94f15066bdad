// Spectrogram: windowed real FFT frames over a stream of float samples that
// arrives in chunks.
//
// Each ComputeSpectrogram call appends at most max_num_samples samples to a
// buffer and turns every complete frame (window length W, hop fft_step) into
// one FFT of length fft_length (the frame zero-extended from W); the
// subclass decides in ComputeFrame what it keeps of each frame. Samples that
// do not yet fill a frame (fewer than W) stay buffered for the next call.
// All storage is allocated at construction; ComputeSpectrogram allocates
// nothing. One thread at a time.
#ifndef AUDIO_AURL_COMMON_SPECTROGRAM_H_
#define AUDIO_AURL_COMMON_SPECTROGRAM_H_

#include <cstdint>
#include <vector>

namespace audio_aurl {

class Spectrogram {
 public:
  // Fatal unless max_num_samples > 0, the window is not empty, 0 < fft_step
  // <= W, fft_length is one of 32, 64, 256, 512, 1024, 2048 and
  // fft_length >= W.
  Spectrogram(int max_num_samples, const std::vector<float>& fft_window,
              int fft_step, int fft_length);
  virtual ~Spectrogram();
  Spectrogram(const Spectrogram&) = delete;
  Spectrogram& operator=(const Spectrogram&) = delete;

  // Appends the samples and returns the number of new frames, handed to
  // ComputeFrame as frames 0 … n-1. Fatal unless 0 < num_samples <=
  // max_num_samples.
  int ComputeSpectrogram(const float* samples, int num_samples);

  // 0 when count < W, else (count - W) / fft_step + 1.
  int NumFramesReady(int count) const;

  // Bins per frame: fft_length / 2 + 1.
  int fft_frame_size() const { return fft_frame_size_; }
  int fft_length() const { return fft_length_; }
  int fft_step() const { return fft_step_; }
  int num_buffered() const { return num_buffered_; }

 protected:
  // Receives the packed FFT of frame fft_frame_idx: fft[0] = X[0], fft[1] =
  // X[N/2], then (re, im) of X[k] at fft[2k], fft[2k + 1] for 0 < k < N/2.
  virtual void ComputeFrame(const float* fft, int fft_frame_idx) = 0;

 private:
  int ComputeFrames();
  void ComputeFft();

  int32_t max_num_samples_;
  std::vector<float> fft_window_;
  int32_t fft_step_;
  int32_t fft_length_;
  int32_t fft_frame_size_;
  int32_t buffer_capacity_;
  std::vector<float> samples_;
  int32_t num_buffered_ = 0;
  std::vector<float> fft_input_;
  std::vector<float> fft_output_;
  std::vector<float> fft_work_;
};

}  // namespace audio_aurl

#endif  // AUDIO_AURL_COMMON_SPECTROGRAM_H_
