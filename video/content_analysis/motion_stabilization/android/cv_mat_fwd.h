// Forward declarations of the camera library's two matrix classes, for
// headers that pass matrices by reference and include no OpenCV header.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_MAT_FWD_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_MAT_FWD_H_

namespace cvport {
template <typename Tag>
class Mat;
struct CvxTag;
struct CvwTag;
}  // namespace cvport

// The matrix of region flow and motion estimation.
namespace cvx {
using Mat = ::cvport::Mat<::cvport::CvxTag>;
}  // namespace cvx

// The matrix in which frames arrive from the camera processor.
namespace cvw {
using Mat = ::cvport::Mat<::cvport::CvwTag>;
}  // namespace cvw

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_MAT_FWD_H_
