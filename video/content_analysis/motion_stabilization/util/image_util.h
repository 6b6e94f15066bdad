// Image measures of region flow.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_IMAGE_UTIL_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_IMAGE_UTIL_H_

#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"

namespace video {
namespace stabilization {

// The median over all pixels of the mean absolute channel difference of two
// 8-bit images of equal size and channel count (intensity units, 0 .. 255);
// for an even pixel count the upper of the two middle values. Mismatched
// images are fatal.
float MedianFrameDifference(const cvx::Mat& img_1, const cvx::Mat& img_2);

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_IMAGE_UTIL_H_
