// The camera library's matrix value type over an OpenCV 4 cv::Mat, in two
// classes of the same behaviour: cvx::Mat (region flow, motion estimation)
// and cvw::Mat (frames from the camera processor). Each class has its own
// warning counter; the two convert by header view.
//
// Ownership: a matrix created with a size owns its pixels through OpenCV's
// atomic reference count, shared by every copy; a matrix over caller data
// holds a header only and never keeps that data alive. A sub-range shares
// the source's owner when the source has one, so it keeps the pixels alive.
// One thread uses a matrix object at a time; copies may live on different
// threads.
//
// Port rules for the camera tree (this header and the .cc files are the only
// places that include OpenCV):
// - a filter over a sub-range passes BORDER_ISOLATED, so the pixels around
//   the sub-range never enter the result;
// - type() keeps OpenCV's low 9 type bits (depth and channel count);
// - outputs of OpenCV calls are passed as fixed-size, fixed-type arrays, so a
//   call never reallocates a destination behind its header;
// - a determinant OpenCV's solvers do not return is computed by the caller;
// - tests compare with synthetic truth; nothing is built with fast math.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_CPP_WRAPPER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_CPP_WRAPPER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"

namespace cvport {

struct CvxTag {};
struct CvwTag {};

template <typename Tag>
class Mat {
 public:
  // The whole extent of a sub-range: (smallest int32, largest int32).
  static cv::Range All() { return cv::Range::all(); }

  // Uninitialised: no data, 0 rows, 0 cols, 0 step.
  Mat() = default;
  // An owned matrix; contents undefined.
  Mat(int rows, int cols, int type);
  // A header over the caller's buffer; neither copied nor owned.
  Mat(int rows, int cols, int type, void* data, int64_t step);
  // A header over an OpenCV array (no copy, no owner).
  explicit Mat(const cv::Mat& array);
  // Rows [row_range.start, row_range.end) and columns likewise of an
  // initialised source (an uninitialised one is fatal, reported at the
  // wrapper's own line); All() selects the whole extent. A range outside
  // the source raises OpenCV's error.
  Mat(const Mat& source, cv::Range row_range, cv::Range col_range);
  // Rows [y, y + height), columns [x, x + width).
  Mat(const Mat& source, int x, int y, int width, int height);

  Mat(const Mat& rhs);
  Mat& operator=(const Mat& rhs);
  ~Mat() = default;

  // The sub-matrix of a rectangle.
  Mat SubMat(int x, int y, int width, int height) const {
    return Mat(*this, x, y, width, height);
  }
  // A header over this matrix's pixels with its rows, cols, type and step,
  // owning nothing; uninitialised when this one is empty(). The other class
  // is reached with HeaderView<cvport::CvwTag>() and the like.
  template <typename OtherTag = Tag>
  Mat<OtherTag> HeaderView() const {
    if (empty()) return Mat<OtherTag>();
    return Mat<OtherTag>(rows, cols, type(), mat_.data, step);
  }

  // Allocation.
  static Mat Zeros(int rows, int cols, int type);
  void Create(int rows, int cols, int type) {
    CreateIfNeeded(rows, cols, type, false, __FILE__, __LINE__);
  }
  // Nothing when initialised with this size and type; else a new owned
  // matrix replaces the content (other holders keep the old pixels). With
  // warn, the first five such allocations of the class in the process log a
  // warning naming file and line.
  void CreateIfNeeded(int rows, int cols, int type, bool warn = true,
                      const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());
  // Drops this object's share of its data; the object becomes uninitialised.
  void Release();
  // Makes this object a header over the caller's buffer (no copy, no owner).
  void InitHeader(int rows, int cols, int type, void* data, int64_t step) {
    *this = Mat(rows, cols, type, data, step);
  }

  // Data operations; see the .cc file for the OpenCV call each one makes.
  void CopyTo(Mat* destination) const;
  void SetTo(const cv::Scalar& value, const Mat& mask = Mat(),
             const char* file = __builtin_FILE(), int line = __builtin_LINE());
  cv::Scalar Sum(const char* file = __builtin_FILE(),
                 int line = __builtin_LINE()) const;
  // Does not allocate: the destination must be initialised with this size.
  void CvtColor(Mat* destination, int code, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) const;
  // A rectangular element of kernel.cols x kernel.rows when kernel is
  // initialised (anchor coordinate -1: the centre), else the 3 x 3 default.
  void Dilate(Mat* destination, const Mat& kernel = Mat(),
              cv::Point anchor = cv::Point(-1, -1), int iterations = 1) const;
  // Explicit size only: fx and fy must be 0.
  void Resize(Mat* destination, cv::Size size, double fx, double fy,
              int interpolation, const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) const;
  // 32-bit float result; only cv::BORDER_DEFAULT is accepted.
  void CornerMinEigenVal(Mat* destination, int block_size, int aperture,
                         int border_type = cv::BORDER_DEFAULT,
                         const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) const;
  // At most four channels; one single-channel plane per channel.
  void Split(std::vector<Mat>* planes, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const;
  // 255 where `pixel <operation> value` holds, else 0 (cv::CMP_* codes).
  void CompareScalar(Mat* destination, int operation, double value,
                     const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) const;

  // Linear algebra. Solve: x = the solution of a x = b by cv::solve with
  // method (cv::DECOMP_LU, cv::DECOMP_SVD, ...); a and b must have the same
  // channel count and depth; x is created as needed (a.cols x b.cols, a's
  // type). True when OpenCV reports success.
  static bool Solve(const Mat& a, const Mat& b, Mat* x, int method,
                    const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());
  // d = a b, plus c when c holds data (c then has a's layout); a and b must
  // have the same layout; d is created as needed (a.rows x b.cols).
  static void Product(const Mat& a, const Mat& b, const Mat& c, Mat* d,
                      const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());

  // Fatal checks naming the caller's file and line.
  void CheckInitialized(const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) const;
  void CheckSameSize(const Mat& rhs, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) const;
  void CheckSameLayout(const Mat& rhs, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE()) const;

  bool IsInitialized() const { return initialized_; }
  bool empty() const {
    return !initialized_ || static_cast<int64_t>(rows) * cols == 0;
  }
  int type() const { return initialized_ ? (mat_.type() & 511) : 0; }
  int depth() const { return type() & 7; }
  int channels() const { return ((type() >> 3) & 63) + 1; }

  // Pixel access.
  uint8_t* data() const { return mat_.data; }
  template <typename T>
  T* ptr(int row) const {
    return reinterpret_cast<T*>(mat_.data + row * step);
  }
  // The OpenCV matrix in use, or null while uninitialised. Writing through
  // it must not reallocate it.
  cv::Mat* mat_pointer() { return initialized_ ? &mat_ : nullptr; }
  const cv::Mat* mat_pointer() const { return initialized_ ? &mat_ : nullptr; }

  // Test support: warned allocations of this class so far in the process.
  static int warnings_counted() { return warning_count_.load(); }

  int32_t rows = 0;
  int32_t cols = 0;
  int64_t step = 0;

 private:
  void Adopt(const cv::Mat& mat);

  cv::Mat mat_;
  bool initialized_ = false;
  static inline std::atomic<int> warning_count_{0};
};

extern template class Mat<CvxTag>;
extern template class Mat<CvwTag>;

}  // namespace cvport

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_ANDROID_CV_CPP_WRAPPER_H_
