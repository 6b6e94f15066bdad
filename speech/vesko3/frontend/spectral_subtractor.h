// vesko::SpectralSubtractor: removes an estimated noise magnitude from every
// bin of a power spectrum.
//
// Input frames are laid out as the spectral noise estimator writes them: D
// spectrum values, then two per-bin noise levels P and F (by default the
// 0.95 and 0.25 quantiles). Per bin the magnitude sqrt(F) times a factor is
// taken off the magnitude; the factor grows with the noise magnitude and
// shrinks as the spread 10 log10(P / F) (an SNR in dB) grows, and a floor
// keeps beta_floor_scale of the input magnitude. One frame of D cleaned power
// values out per frame in.
#ifndef SPEECH_VESKO3_FRONTEND_SPECTRAL_SUBTRACTOR_H_
#define SPEECH_VESKO3_FRONTEND_SPECTRAL_SUBTRACTOR_H_

#include <cstdint>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/spectral_subtractor.pb.h"

namespace vesko {

class SpectralSubtractor : public SingleFrameProcessor {
 public:
  // Needs SpectralSubtractorParams; with auto_input_size also the session
  // params and FftParams, which give D as the FFT stream sizes its spectrum.
  // INITIALIZATION_ERROR for fewer than 3 spectral vectors.
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION for a frame of another size than
  // D x number_spectral_vectors, or before a successful Init.
  Res ComputeFrame(const Frame& input, Frame* output) override;

  // The subtraction factor at noise magnitude n and SNR s (dB).
  float Factor(float n, float s) const;
  int32_t num_bins() const { return num_bins_; }

 private:
  SpectralSubtractorParams params_;
  int32_t num_bins_ = 0;
  bool is_initialized_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SPECTRAL_SUBTRACTOR_H_
