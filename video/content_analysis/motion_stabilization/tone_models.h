// Tone models applied to 8-bit frames: a per-channel gain and bias, on
// intensities / 255 or on log intensities / max_log (normalized), or on raw
// values. The log domain goes through a process-wide table pair.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_MODELS_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_MODELS_H_

#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"
#include "video/content_analysis/motion_stabilization/tone_models.pb.h"

namespace video {
namespace stabilization {

// Forward: ln(1 + 0.05 v) for v = 0 .. 255; inverse: 20 (exp(L) - 1) on
// 2560 steps of max_log / 2558. Built once, read-only afterwards.
class LogIntensityTable {
 public:
  static constexpr float kMaxLog = 2.6236598f;
  static constexpr float kInvMaxLog = 0.38114697f;

  static const LogIntensityTable& Instance();

  // Index trunc(x + 0.5) clamped to 0 .. 255.
  float Forward(float x) const;
  // Index trunc(v / max_log x 2558) clamped to 0 .. 2559.
  float Inverse(float v) const;

 private:
  LogIntensityTable();
  float forward_[256];
  float inverse_[2560];
};

// Maps every pixel of a 3-channel 8-bit input through the model into the
// first 1 to 3 channels of a caller-allocated 8-bit output of its size.
void ApplyGainBiasToImage(const GainBiasModel& model, bool log_domain, bool normalized,
                          const cvx::Mat& input, cvx::Mat* output);

// The same mapping for a C-channel frame through a 256-entry table; output
// must have C channels and is reallocated to the input's size as needed.
// Instantiated for C = 1.
template <int C>
void ApplyGainBiasByTable(const GainBiasModel& model, bool log_domain, bool normalized,
                          const cvx::Mat& input, cvx::Mat* output);

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_MODELS_H_
