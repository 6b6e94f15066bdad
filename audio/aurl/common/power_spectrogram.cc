/*
 * Reduces each packed FFT frame that the base class hands to ComputeFrame to one row of
 * magnitudes. The rows are allocated once in the constructor and refilled from row 0 by each call
 * that completes frames.
 */
#include "audio/aurl/common/power_spectrogram.h"

#include <cmath>

#include "audio/aurl/common/window.h"
#include "base/logging.h"

namespace audio_aurl {
namespace {

std::vector<float> PeriodicHamming(int size) {
  // A size of zero or less gives an empty vector, so that the fatal check in HammingWindow is what
  // reports it.
  std::vector<float> window(size > 0 ? size : 0);
  HammingWindow(size, /*periodic=*/true, /*reversed=*/false, window.data());
  return window;
}

}  // namespace

PowerSpectrogram::PowerSpectrogram(int max_num_samples, int window_length,
                                   int fft_step, int fft_length)
    : Spectrogram(max_num_samples, PeriodicHamming(window_length), fft_step,
                  fft_length),
      max_num_fft_frames_((max_num_samples + fft_step - 1) / fft_step),
      magnitudes_(max_num_fft_frames_,
                  std::vector<float>(fft_frame_size(), 0.0f)) {}

PowerSpectrogram::~PowerSpectrogram() = default;

void PowerSpectrogram::ComputeFrame(const float* fft, int fft_frame_idx) {
  CHECK_LT(fft_frame_idx, max_num_fft_frames_);
  float* row = magnitudes_[fft_frame_idx].data();
  const int half = fft_length() / 2;
  // Bins 0 and N/2 of a real input have no imaginary part, so their magnitude is a plain absolute
  // value.
  row[0] = std::fabs(fft[0]);
  row[half] = std::fabs(fft[1]);
  for (int k = 1; k < half; ++k) {
    const float re = fft[2 * k];
    const float im = fft[2 * k + 1];
    row[k] = std::sqrt(std::fma(re, re, im * im));
  }
}

}  // namespace audio_aurl
