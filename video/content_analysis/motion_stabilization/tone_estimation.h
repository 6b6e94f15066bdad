// Tone estimation: clip masks of under- and over-exposed pixels, tone
// matches (corresponding intensity percentiles of patch pairs), and a robust
// per-channel gain-bias fit with its acceptance test.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_ESTIMATION_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_ESTIMATION_H_

#include <deque>
#include <vector>

#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/tone_estimation.pb.h"
#include "video/content_analysis/motion_stabilization/tone_models.pb.h"

namespace video {
namespace stabilization {

// The marked pixels of a C-channel frame (1 = clipped) and the exposure
// levels of each channel.
template <int C>
struct ClipMask {
  ClipMask() : low_levels(C), high_levels(C) {}
  cvx::Mat mask;
  std::vector<float> low_levels;
  std::vector<float> high_levels;
};

// Per channel, the patches in the order they were collected.
using ColorToneMatches = std::vector<std::deque<PatchToneMatch>>;

class ToneEstimation {
 public:
  // Instantiated for C = 1.
  template <int C>
  static void BuildClipMask(const ClipMaskOptions& options, const cvx::Mat& frame,
                            ClipMask<C>* clip_mask);

  // Patches around each feature (current frame) and its match location
  // (previous frame). Instantiated for C = 1.
  template <int C>
  static void CollectToneMatches(const ToneMatchOptions& options,
                                 const RegionFlowFeatureList& features,
                                 const cvx::Mat& curr_frame, const cvx::Mat& prev_frame,
                                 const ClipMask<C>& curr_clip_mask,
                                 const ClipMask<C>& prev_clip_mask,
                                 ColorToneMatches* color_tone_matches);

  // prev ~ gain x curr + bias per channel, by IRLS; rewrites fit weights.
  static void FitGainBias(int irls_iterations, ColorToneMatches* color_tone_matches,
                          GainBiasModel* gain_bias_model);

  static bool GainBiasAcceptable(const ToneEstimationOptions::GainBiasBounds& bounds,
                                 const GainBiasModel& model,
                                 const ColorToneMatches& color_tone_matches,
                                 ToneChange::StabilityStats* stats);
};

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_TONE_ESTIMATION_H_
