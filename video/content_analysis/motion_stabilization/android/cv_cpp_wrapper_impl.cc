// The matrix wrapper's operations over OpenCV 4 (core and imgproc).
#include <string>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace cvport {
namespace {

// An output OpenCV may write but never reallocate: a call whose result
// would not fit raises OpenCV's error instead of moving the header.
const cv::Mat& Fixed(const cv::Mat& mat) { return mat; }

// A compiler launcher may hand the compiler a source path relative to the
// build directory ("../video/..."): the leading "./" and "../" are dropped,
// so a location reads from the tree's root either way.
std::string_view TreePath(const char* file) {
  // The view points into the caller's string and is valid only as long as that string is; the
  // __FILE__ and __builtin_FILE() literals last for the whole run.
  std::string_view path(file);
  while (path.substr(0, 3) == "../" || path.substr(0, 2) == "./") {
    // The second character tells the two prefixes apart: a slash means "./" (2 characters),
    // otherwise it is "../" (3). "../.././video/a.cc" takes three rounds to become "video/a.cc".
    path.remove_prefix(path[1] == '/' ? 2 : 3);
  }
  return path;
}

// " [<file>L<line>]", the location of a check.
std::string Location(const char* file, int line) {
  const std::string_view path = TreePath(file);
  return std::string(" [") + std::string(path) + "L" + std::to_string(line) + "]";
}

}  // namespace

// Keeps the public rows, cols and step equal to those of mat_. Code that replaces mat_ must go
// through here or update all the fields together, because ptr() and the size checks read the
// public copies.
template <typename Tag>
void Mat<Tag>::Adopt(const cv::Mat& mat) {
  mat_ = mat;
  initialized_ = true;
  rows = mat_.rows;
  cols = mat_.cols;
  step = static_cast<int64_t>(mat_.step[0]);
}

template <typename Tag>
Mat<Tag>::Mat(int rows, int cols, int type) {
  cv::Mat created(rows, cols, type);
  // A matrix without elements has no data pointer, so null counts as a failed allocation only when
  // there are elements. A 0 x 4 matrix therefore passes and is initialised, though empty() is true
  // for it.
  const cv::Mat* mat =
      created.data != nullptr || created.total() == 0 ? &created : nullptr;
  Adopt(*CHECK_NOTNULL(mat));
}

template <typename Tag>
Mat<Tag>::Mat(int rows, int cols, int type, void* data, int64_t step) {
  // The step is in bytes. Zero is OpenCV's AUTO_STEP, meaning rows packed without gaps, and Adopt
  // then records the step OpenCV worked out.
  Adopt(cv::Mat(rows, cols, type, data, static_cast<size_t>(step)));
}

template <typename Tag>
Mat<Tag>::Mat(const cv::Mat& array) {
  if (array.data == nullptr) return;  // nothing to refer to
  // Rebuilding the header from the raw data pointer leaves the reference count behind, so the
  // array must outlive this matrix. Passing the array itself to Adopt would share ownership.
  Adopt(cv::Mat(array.rows, array.cols, array.type(), array.data, array.step[0]));
}

template <typename Tag>
Mat<Tag>::Mat(const Mat& source, cv::Range row_range, cv::Range col_range) {
  source.CheckInitialized(__FILE__, __LINE__);
  // OpenCV's range constructor takes a share of the source's reference count and keeps its step,
  // so rows of the view are still a full source row apart.
  Adopt(cv::Mat(source.mat_, row_range, col_range));
}

// The y values select rows and the x values columns: x 5, y 10, width 20, height 30 become rows
// [10, 40) and columns [5, 25).
template <typename Tag>
Mat<Tag>::Mat(const Mat& source, int x, int y, int width, int height)
    : Mat(source, cv::Range(y, y + height), cv::Range(x, x + width)) {}

template <typename Tag>
Mat<Tag>::Mat(const Mat& rhs)
    : rows(rhs.rows), cols(rhs.cols), step(rhs.step), mat_(rhs.mat_),
      initialized_(rhs.initialized_) {
  if (!IsInitialized()) CHECK(!rhs.IsInitialized());
}

template <typename Tag>
Mat<Tag>& Mat<Tag>::operator=(const Mat& rhs) {
  if (this == &rhs) return *this;
  // Assigning the cv::Mat gives up this object's share of its old pixels and takes a share of the
  // new ones; no pixel is copied. The other fields must follow, or they would describe the old
  // matrix.
  mat_ = rhs.mat_;
  initialized_ = rhs.initialized_;
  rows = rhs.rows;
  cols = rhs.cols;
  step = rhs.step;
  if (!IsInitialized()) CHECK(!rhs.IsInitialized());
  return *this;
}

template <typename Tag>
Mat<Tag> Mat<Tag>::Zeros(int rows, int cols, int type) {
  Mat result(rows, cols, type);
  result.mat_.setTo(cv::Scalar::all(0));
  return result;
}

template <typename Tag>
void Mat<Tag>::CreateIfNeeded(int rows, int cols, int type, bool warn,
                              const char* file, int line) {
  // The parameters hide the fields of the same name, hence this->. Step and ownership are not
  // compared: a sub-range or a header over a caller's buffer that already fits is kept, and
  // results are then written straight into that memory.
  if (IsInitialized() && this->rows == rows && this->cols == cols &&
      this->type() == type) {
    return;
  }
  // fetch_add returns the value before the increment, so 0 to 4 pass and the sixth warned
  // allocation is silent. The count goes on rising after that, and calls with warn false never
  // touch it.
  if (warn && warning_count_.fetch_add(1) <= 4) {
    LOG(WARNING) << "Matrix allocated dynamically! "
                 << "Use explicit create call to silence this warning. "
                 << TreePath(file) << ":" << line;
  }
  *this = Mat(rows, cols, type);
}

template <typename Tag>
void Mat<Tag>::Release() {
  mat_.release();
  initialized_ = false;
  rows = 0;
  cols = 0;
  step = 0;
}

template <typename Tag>
void Mat<Tag>::CopyTo(Mat* destination) const {
  CheckInitialized(__FILE__, __LINE__);
  destination->CreateIfNeeded(rows, cols, type(), true, __FILE__, __LINE__);
  // The destination now has the right size and type, so the copy lands in its existing pixels,
  // which may be part of a larger frame.
  mat_.copyTo(Fixed(destination->mat_));
}

template <typename Tag>
void Mat<Tag>::SetTo(const cv::Scalar& value, const Mat& mask, const char* file,
                     int line) {
  CheckInitialized(file, line);
  // The default mask is uninitialised and means every pixel; with a real mask only pixels whose
  // mask value is nonzero are set.
  if (mask.IsInitialized()) {
    mat_.setTo(value, mask.mat_);
  } else {
    mat_.setTo(value);
  }
}

template <typename Tag>
cv::Scalar Mat<Tag>::Sum(const char* file, int line) const {
  CheckInitialized(file, line);
  return cv::sum(mat_);
}

template <typename Tag>
void Mat<Tag>::CvtColor(Mat* destination, int code, const char* file,
                        int line) const {
  // Nothing is created here because the result's channel count depends on the code. The caller
  // must supply a destination of the matching type; only the sizes are compared at this point, and
  // the types may differ.
  CheckSameSize(*destination, file, line);
  cv::cvtColor(mat_, Fixed(destination->mat_), code);
}

template <typename Tag>
void Mat<Tag>::Dilate(Mat* destination, const Mat& kernel, cv::Point anchor,
                      int iterations) const {
  CheckInitialized(__FILE__, __LINE__);
  destination->CreateIfNeeded(rows, cols, type(), true, __FILE__, __LINE__);
  cv::Mat element;
  // Only the kernel's rows and cols are used, never its pixels. Without a kernel the element stays
  // empty, which cv::dilate takes as its 3 x 3 rectangle.
  if (kernel.IsInitialized()) {
    element = cv::getStructuringElement(cv::MORPH_RECT,
                                        cv::Size(kernel.cols, kernel.rows), anchor);
  }
  // Replicated edges cannot raise a maximum, so the border reads only the
  // view's own pixels.
  cv::dilate(mat_, Fixed(destination->mat_), element, anchor, iterations,
             cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
}

template <typename Tag>
void Mat<Tag>::Resize(Mat* destination, cv::Size size, double fx, double fy,
                      int interpolation, const char* file, int line) const {
  CHECK(0 == fx) << "Unsupported.";
  CHECK(0 == fy) << "Unsupported.";
  CheckInitialized(file, line);
  // cv::Size holds width first while the wrapper takes rows first, so the two are swapped here.
  destination->CreateIfNeeded(size.height, size.width, type(), true, __FILE__,
                              __LINE__);
  cv::resize(mat_, Fixed(destination->mat_), size, 0, 0, interpolation);
}

template <typename Tag>
void Mat<Tag>::CornerMinEigenVal(Mat* destination, int block_size, int aperture,
                                 int border_type, const char* file,
                                 int line) const {
  CheckInitialized(file, line);
  destination->CreateIfNeeded(rows, cols, CV_32FC1, true, __FILE__, __LINE__);
  CHECK(cv::BORDER_DEFAULT == border_type) << "Unsupported";
  // Without BORDER_ISOLATED the gradients along the edge of a sub-range would be taken from the
  // surrounding frame.
  cv::cornerMinEigenVal(mat_, Fixed(destination->mat_), block_size, aperture,
                        cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

template <typename Tag>
void Mat<Tag>::Split(std::vector<Mat>* planes, const char* file, int line) const {
  CheckInitialized(file, line);
  const int channels = this->channels();
  CHECK(channels <= 4) << "Only up to four channels supported";
  planes->resize(channels);
  // The plane keeps the depth and drops to one channel: a CV_32FC3 source gives CV_32FC1 planes.
  // Planes already in the vector with this size and type are reused.
  const int plane_type = CV_MAKETYPE(depth(), 1);
  for (Mat& plane : *planes) {
    plane.CreateIfNeeded(rows, cols, plane_type, true, __FILE__, __LINE__);
  }
  if (channels == 1) {
    mat_.copyTo(Fixed((*planes)[0].mat_));
    return;
  }
  std::vector<cv::Mat> outputs;
  // These headers share the planes' pixels. They are passed without Fixed, so the results reach
  // the planes only because each plane already has the exact size and type and cv::split has no
  // need to reallocate.
  for (Mat& plane : *planes) outputs.push_back(plane.mat_);
  cv::split(mat_, outputs);
}

template <typename Tag>
void Mat<Tag>::CompareScalar(Mat* destination, int operation, double value,
                             const char* file, int line) const {
  CheckInitialized(file, line);
  // The result has a single channel, so the source is expected to have one as well.
  destination->CreateIfNeeded(rows, cols, CV_8UC1, true, __FILE__, __LINE__);
  cv::compare(mat_, value, Fixed(destination->mat_), operation);
}

template <typename Tag>
void Mat<Tag>::CheckInitialized(const char* file, int line) const {
  if (!IsInitialized()) {
    // The log prefix carries this file's own position, so the caller's place has to go into the
    // message text. The tests match the wording, old field name included.
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: mat_pointer_ != nullptr " << Location(file, line);
  }
}

template <typename Tag>
void Mat<Tag>::CheckSameSize(const Mat& rhs, const char* file, int line) const {
  CheckInitialized(file, line);
  rhs.CheckInitialized(file, line);
  // Rows are compared before columns, so a matrix differing in both is reported by its rows. Types
  // are left out on purpose of use: CvtColor compares matrices of different channel counts.
  if (rows != rhs.rows) {
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: rows == rhs.rows " << Location(file, line);
  }
  if (cols != rhs.cols) {
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: cols == rhs.cols " << Location(file, line) << " : "
        << cols << " vs. " << rhs.cols;
  }
}

template <typename Tag>
bool Mat<Tag>::Solve(const Mat& a, const Mat& b, Mat* x, int method,
                     const char* file, int line) {
  // Only channels and depth are compared here; a and b must also have the same number of rows.
  // With a of 6 x 3 and b of 6 x 1, x becomes 3 x 1.
  a.CheckSameLayout(b, file, line);
  x->CreateIfNeeded(a.cols, b.cols, a.type(), true, file, line);
  // The destination has its final size and type, so cv::solve writes in
  // place behind x's header.
  cv::Mat destination = x->mat_;
  // A false result, such as LU on a singular matrix, leaves x allocated but without a usable
  // solution, so callers must test it.
  return cv::solve(a.mat_, b.mat_, destination, method);
}

template <typename Tag>
void Mat<Tag>::Product(const Mat& a, const Mat& b, const Mat& c, Mat* d,
                       const char* file, int line) {
  a.CheckSameLayout(b, file, line);
  // An uninitialised or zero-sized c means no addend: cv::gemm then gets an empty matrix with
  // weight 0.
  const bool add = !c.empty();
  if (add) a.CheckSameLayout(c, file, line);
  d->CreateIfNeeded(a.rows, b.cols, a.type(), true, file, line);
  // This header shares d's pixels, and d already has the result's size and type, so cv::gemm fills
  // d through it.
  cv::Mat destination = d->mat_;
  cv::gemm(a.mat_, b.mat_, 1.0, add ? c.mat_ : cv::Mat(), add ? 1.0 : 0.0,
           destination);
}

template <typename Tag>
void Mat<Tag>::CheckSameLayout(const Mat& rhs, const char* file, int line) const {
  CheckInitialized(file, line);
  rhs.CheckInitialized(file, line);
  // Sizes play no part: a 480 x 640 and a 1 x 1 matrix of CV_8UC1 pass, while CV_8UC3 against
  // CV_8UC1 fails on channels before depth is looked at.
  if (channels() != rhs.channels()) {
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: channels() == rhs.channels() " << Location(file, line);
  }
  if (depth() != rhs.depth()) {
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: depth() == rhs.depth() " << Location(file, line);
  }
}

// The header declares both instantiations extern, so the member code is emitted here. A further
// tag would need its own pair of lines, or its users would not link.
template class Mat<CvxTag>;
template class Mat<CvwTag>;

}  // namespace cvport
