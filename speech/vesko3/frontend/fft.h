// vesko::Fft: turns each windowed frame into a spectrum (by default the
// power spectrum of N/2 + 1 bins). The transform kernels are those of
// FftKernels, reachable as Fft::Radix4Pass, Fft::Butterfly16, ….
#ifndef SPEECH_VESKO3_FRONTEND_FFT_H_
#define SPEECH_VESKO3_FRONTEND_FFT_H_

#include <cstdint>
#include <string>

#include "speech/common/status.h"
#include "speech/portable/fft/fft_kernels.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/fft.pb.h"

namespace vesko {

// The transform length and spectrum size of an FFT configuration.
struct FftSize {
  int32_t fft_size = 0;          // N, a power of two
  int32_t num_bins = 0;          // N, or N/2 + 1
  float scale = 1.0f;            // 8000 / rate when auto-scaling, else 1
  int32_t output_dimension = 0;  // values of an output frame
};

// Sizes the transform of params at sample_rate (which must be > 0).
// INITIALIZATION_ERROR for a non-positive input_length_ms or a length that
// does not fit a transform.
Res ComputeFftSize(const FftParams& params, float sample_rate, FftSize* size);

// The spectrum bins that a stream after the FFT reads when it sizes its
// input itself: those of params' FftParams at sample_rate_override when that
// is positive, else at the RecognizerSessionParams rate. INITIALIZATION_ERROR,
// naming stream_name and its class_name, when either message is missing or
// the rate is not positive; ComputeFftSize's errors otherwise.
Res ComputeAutoInputBins(const Params& params, float sample_rate_override,
                         const std::string& stream_name, const char* class_name,
                         int32_t* bins);

class Fft : public SingleFrameProcessor, public FftKernels {
 public:
  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  int32_t fft_size() const { return fft_size_; }

 private:
  FftParams params_;
  int32_t fft_size_ = 0;
  float scale_ = 1.0f;
  ComplexBuffer buffer_;
  ComplexBuffer scratch_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FFT_H_
