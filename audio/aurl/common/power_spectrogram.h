// PowerSpectrogram: the magnitude |X[k]| of every bin of every new frame.
// Despite the name it keeps magnitudes, not squared magnitudes.
#ifndef AUDIO_AURL_COMMON_POWER_SPECTROGRAM_H_
#define AUDIO_AURL_COMMON_POWER_SPECTROGRAM_H_

#include <vector>

#include "audio/aurl/common/spectrogram.h"

namespace audio_aurl {

class PowerSpectrogram : public Spectrogram {
 public:
  // A periodic Hamming window of window_length values; the other arguments
  // and their fatal checks are those of Spectrogram. Keeps
  // (max_num_samples + fft_step - 1) / fft_step rows, the most frames one
  // call can complete.
  PowerSpectrogram(int max_num_samples, int window_length, int fft_step,
                   int fft_length);
  ~PowerSpectrogram() override;

  // Row i (i < the count the latest ComputeSpectrogram returned) holds the
  // fft_frame_size() magnitudes of that call's frame i; row 0 … N/2.
  const float* magnitudes(int i) const { return magnitudes_[i].data(); }
  int max_num_fft_frames() const { return max_num_fft_frames_; }

 protected:
  void ComputeFrame(const float* fft, int fft_frame_idx) override;

 private:
  int max_num_fft_frames_;
  std::vector<std::vector<float>> magnitudes_;
};

}  // namespace audio_aurl

#endif  // AUDIO_AURL_COMMON_POWER_SPECTROGRAM_H_
