/*
 * Exercises the matrix wrapper on small synthetic matrices whose results can be worked out by
 * hand. The tests cover type bits, fatal checks, pixel sharing, allocation warnings, sub-ranges,
 * image operations and linear algebra. Fatal checks run as death tests, so the matrices in the
 * parent process stay usable afterwards. The warning counter is shared by the whole process, so
 * its test measures from the current count instead of assuming zero.
 */
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camtrack/base/logging.h"
#include "gtest/gtest.h"

namespace {

// Messages below fatal severity, seen through the capture hook.
class CapturedWarnings {
 public:
  // The hook holds a pointer to this object, so the object must stay where it is until its
  // destructor removes the hook. One instance at a time: the destructor clears the hook altogether
  // and does not restore an earlier one.
  CapturedWarnings() {
    camtrack::SetLogCaptureHook([this](int severity, const char*, int,
                                       const std::string& text) {
      if (severity == camtrack::WARNING) texts.push_back(text);
    });
  }
  ~CapturedWarnings() { camtrack::SetLogCaptureHook(nullptr); }
  std::vector<std::string> texts;
};

TEST(CvMatTest, TypeBitsDepthAndChannels) {
  struct Case {
    int type;
    int bits;
    int depth;
    int channels;
  };
  // The bits are depth + 8 * (channels - 1): CV_8UC3 is 0 + 8 * 2 = 16 and CV_32FC2 is 5 + 8 * 1 =
  // 13.
  for (const Case& c : {Case{CV_8UC1, 0, 0, 1}, Case{CV_8UC3, 16, 0, 3},
                        Case{CV_8UC4, 24, 0, 4}, Case{CV_32FC1, 5, 5, 1},
                        Case{CV_32FC2, 13, 5, 2}}) {
    const cvx::Mat m(4, 3, c.type);
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(m.type(), c.bits);
    EXPECT_EQ(m.depth(), c.depth);
    EXPECT_EQ(m.channels(), c.channels);
    EXPECT_EQ(m.rows, 4);
    EXPECT_EQ(m.cols, 3);
    // A newly allocated matrix has no gaps between rows, so the step is cols times the element
    // size: 3 * 8 = 24 bytes for CV_32FC2.
    EXPECT_EQ(m.step, 3 * static_cast<int64_t>(CV_ELEM_SIZE(c.type)));
  }
}

TEST(CvMatDeathTest, UninitialisedUseNamesTheCaller) {
  cvx::Mat m;
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.step, 0);
  EXPECT_EQ(m.mat_pointer(), nullptr);
  const std::string where = " \\[video/content_analysis/motion_stabilization/android/"
                            "cv_cpp_wrapper_test.cc";
  // The default arguments take the line of the call and __LINE__ gives the expected one, so both
  // must stay inside the same macro call.
  EXPECT_DEATH(m.Sum(), "Check failed: mat_pointer_ != nullptr " + where +
                            "L" + std::to_string(__LINE__) + "\\]");
  EXPECT_DEATH(m.SetTo(cv::Scalar(0)), "Check failed: mat_pointer_ != nullptr " +
                                           where + "L" + std::to_string(__LINE__));
  // The destination is initialised, so the failure can only come from the source.
  cvx::Mat grey(2, 2, CV_8UC1);
  EXPECT_DEATH(m.CvtColor(&grey, cv::COLOR_BGR2GRAY),
               "Check failed: mat_pointer_ != nullptr " + where);
  // A sub-range of it names the wrapper's own line.
  EXPECT_DEATH(m.SubMat(0, 0, 1, 1),
               "Check failed: mat_pointer_ != nullptr  \\[video/content_analysis/"
               "motion_stabilization/android/cv_cpp_wrapper_impl.ccL[0-9]+\\]");
}

TEST(CvMatDeathTest, SizeAndLayoutChecks) {
  const cvw::Mat a(480, 640, CV_8UC1);
  const cvw::Mat b(360, 640, CV_8UC1);
  const cvw::Mat c(480, 320, CV_8UC1);
  EXPECT_DEATH(a.CheckSameSize(b), "Check failed: rows == rhs.rows  \\[.*L[0-9]+\\]");
  EXPECT_DEATH(a.CheckSameSize(c),
               "Check failed: cols == rhs.cols  \\[.*L[0-9]+\\] : 640 vs. 320");
  // Equal sizes pass even though the types differ.
  a.CheckSameSize(cvw::Mat(480, 640, CV_32FC3));
  // Sizes differ here as well, yet the message names the channels, because a layout is only
  // channels and depth.
  EXPECT_DEATH(a.CheckSameLayout(cvw::Mat(2, 2, CV_8UC3)),
               "Check failed: channels\\(\\) == rhs.channels\\(\\)  \\[");
  EXPECT_DEATH(a.CheckSameLayout(cvw::Mat(2, 2, CV_32FC1)),
               "Check failed: depth\\(\\) == rhs.depth\\(\\)  \\[");
  a.CheckSameLayout(cvw::Mat(1, 1, CV_8UC1));
}

TEST(CvMatDeathTest, UnsupportedArguments) {
  const cvx::Mat m(8, 8, CV_8UC1);
  cvx::Mat out;
  EXPECT_DEATH(m.Resize(&out, cv::Size(4, 4), 0.5, 0, cv::INTER_AREA),
               "Check failed: 0 == fx Unsupported.");
  EXPECT_DEATH(m.Resize(&out, cv::Size(4, 4), 0, 2, cv::INTER_AREA),
               "Check failed: 0 == fy Unsupported.");
  EXPECT_DEATH(m.CornerMinEigenVal(&out, 3, 3, cv::BORDER_CONSTANT),
               "Check failed: cv::BORDER_DEFAULT == border_type Unsupported");
  std::vector<cvx::Mat> planes;
  // OpenCV itself accepts five channels, so the matrix is built and the wrapper's own limit is
  // what fails.
  EXPECT_DEATH(cvx::Mat(2, 2, CV_8UC(5)).Split(&planes),
               "Check failed: channels <= 4 Only up to four channels supported");
}

TEST(CvMatTest, CopiesShareOwnedPixelsAndCallerBuffers) {
  cvx::Mat owner(2, 3, CV_8UC1);
  owner.SetTo(cv::Scalar(1));
  const cvx::Mat copy = owner;
  // Written after the copy was made, so seeing the 9 through the copy proves that the pixels are
  // shared.
  owner.ptr<uint8_t>(1)[2] = 9;
  EXPECT_EQ(copy.ptr<uint8_t>(1)[2], 9);
  EXPECT_EQ(copy.data(), owner.data());

  // Two rows of 8 bytes, of which 5 are pixels and 3 are padding. Row 1, column 4 is therefore
  // byte 1 * 8 + 4 = 12, where packed rows would give byte 9.
  uint8_t buffer[2 * 8] = {};
  cvx::Mat header;
  header.InitHeader(2, 5, CV_8UC1, buffer, 8);
  EXPECT_EQ(header.step, 8);
  cvx::Mat header_copy;
  header_copy = header;
  header_copy.ptr<uint8_t>(1)[4] = 7;
  EXPECT_EQ(buffer[8 + 4], 7);
  const cvx::Mat& same = header_copy;
  header_copy = same;  // self-assignment keeps the header
  EXPECT_EQ(header_copy.data(), buffer);

  // A copy of an uninitialised matrix stays uninitialised.
  const cvx::Mat none;
  const cvx::Mat none_copy = none;
  EXPECT_FALSE(none_copy.IsInitialized());
}

TEST(CvMatTest, CreateIfNeededKeepsOrReplaces) {
  cvx::Mat m(4, 4, CV_8UC1);
  m.SetTo(cv::Scalar(5));
  const uint8_t* pixels = m.data();
  // Same size and type, so the call must keep the very same pixels.
  m.CreateIfNeeded(4, 4, CV_8UC1);
  EXPECT_EQ(m.data(), pixels);

  // Holds a second share of the pixels, so they outlive both the Create and the Release below and
  // their address cannot be handed out again.
  const cvx::Mat before = m;
  m.Create(4, 4, CV_32FC1);
  EXPECT_NE(m.data(), pixels);
  EXPECT_EQ(m.type(), CV_32FC1);
  EXPECT_EQ(before.data(), pixels);  // the earlier copy keeps the old pixels
  EXPECT_EQ(before.ptr<uint8_t>(3)[3], 5);

  m.Release();
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(before.ptr<uint8_t>(0)[0], 5);
}

TEST(CvMatTest, OnlyTheFirstFiveWarnedAllocationsOfAClassWarn) {
  CapturedWarnings warnings;
  // Other tests in the same process may already have used up some or all of the five warnings.
  const int counted = cvw::Mat::warnings_counted();
  cvw::Mat m;
  for (int i = 0; i < 7; ++i) m.CreateIfNeeded(1, 1 + i, CV_8UC1, true, "caller.cc", 40 + i);
  // Starting from 0 gives 5 warnings, from 3 gives 2, and from 5 or more none.
  const size_t expected = counted >= 5 ? 0 : std::min(7, 5 - counted);
  ASSERT_EQ(warnings.texts.size(), expected);
  if (expected > 0) {
    EXPECT_EQ(warnings.texts[0],
              "Matrix allocated dynamically! Use explicit create call to silence "
              "this warning. caller.cc:40");
  }
  // All seven allocations are counted, including those that logged nothing.
  EXPECT_EQ(cvw::Mat::warnings_counted(), counted + 7);
  // Create never warns, and the other class counts on its own.
  const int cvx_counted = cvx::Mat::warnings_counted();
  m.Create(3, 3, CV_8UC3);
  EXPECT_EQ(warnings.texts.size(), expected);
  EXPECT_EQ(cvx::Mat::warnings_counted(), cvx_counted);
}

TEST(CvMatTest, SubRangesAndHeaderViews) {
  cvx::Mat source(6, 8, CV_8UC1);
  for (int y = 0; y < 6; ++y) {
    // Each pixel holds 10 * row + column, so a value read through a view tells which source pixel
    // it came from.
    for (int x = 0; x < 8; ++x) source.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(10 * y + x);
  }
  const cvx::Mat whole(source, cvx::Mat::All(), cvx::Mat::All());
  EXPECT_EQ(whole.rows, 6);
  EXPECT_EQ(whole.cols, 8);
  EXPECT_EQ(whole.data(), source.data());

  const cvx::Mat rect = source.SubMat(2, 1, 3, 4);  // x, y, width, height
  EXPECT_EQ(rect.rows, 4);
  EXPECT_EQ(rect.cols, 3);
  EXPECT_EQ(rect.step, source.step);
  // The view starts at row 1, column 2, hence 12; its last pixel is row 1 + 3, column 2 + 2, hence
  // 44.
  EXPECT_EQ(rect.ptr<uint8_t>(0)[0], 12);
  EXPECT_EQ(rect.ptr<uint8_t>(3)[2], 44);

  // A sub-range of an owning matrix keeps the pixels alive.
  cvx::Mat rows_only(source, cv::Range(4, 6), cvx::Mat::All());
  // The view now holds the last share of the pixels. Its row 1 is source row 5, so the value at
  // column 7 is still 57.
  source.Release();
  EXPECT_EQ(rows_only.ptr<uint8_t>(1)[7], 57);

  // The header view owns nothing, so rows_only has to stay alive while it is in use.
  const cvw::Mat view = rows_only.HeaderView<cvport::CvwTag>();
  EXPECT_EQ(view.data(), rows_only.data());
  EXPECT_EQ(view.rows, 2);
  EXPECT_EQ(view.step, rows_only.step);
  EXPECT_FALSE(cvx::Mat().HeaderView().IsInitialized());
  // A 0 x 4 matrix is initialised but empty, and its header view comes out uninitialised.
  EXPECT_FALSE(cvx::Mat(0, 4, CV_8UC1).HeaderView<cvport::CvwTag>().IsInitialized());
}

TEST(CvMatTest, PixelOperations) {
  cvx::Mat m = cvx::Mat::Zeros(3, 4, CV_8UC3);
  EXPECT_EQ(m.Sum(), cv::Scalar(0, 0, 0, 0));
  cvx::Mat mask = cvx::Mat::Zeros(3, 4, CV_8UC1);
  mask.ptr<uint8_t>(1)[1] = 1;
  mask.ptr<uint8_t>(2)[3] = 1;
  // Two pixels are selected, so the channel sums are 2 * 10, 2 * 20 and 2 * 30; the unused fourth
  // entry stays 0.
  m.SetTo(cv::Scalar(10, 20, 30), mask);
  EXPECT_EQ(m.Sum(), cv::Scalar(20, 40, 60, 0));

  std::vector<cvx::Mat> planes;
  m.Split(&planes);
  ASSERT_EQ(planes.size(), 3u);
  EXPECT_EQ(planes[2].type(), CV_8UC1);
  // Planes follow channel order, so plane 2 holds the third value, 30.
  EXPECT_EQ(planes[2].ptr<uint8_t>(1)[1], 30);
  EXPECT_EQ(planes[0].Sum()[0], 20);

  cvx::Mat copy;
  m.CopyTo(&copy);
  EXPECT_NE(copy.data(), m.data());
  EXPECT_EQ(copy.Sum(), m.Sum());

  cvx::Mat grey(3, 4, CV_8UC1);
  const uint8_t* grey_pixels = grey.data();
  m.CvtColor(&grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(grey.data(), grey_pixels);  // converts in place of the given pixels
  EXPECT_GT(grey.ptr<uint8_t>(1)[1], 0);
  EXPECT_EQ(grey.ptr<uint8_t>(0)[0], 0);

  cvx::Mat above;
  grey.CompareScalar(&above, cv::CMP_GT, 0);
  // The two masked pixels are the only ones with a grey value above 0, and each becomes 255,
  // giving 510.
  EXPECT_EQ(above.Sum()[0], 2 * 255);

  cvx::Mat half;
  // cv::Size(3, 4) is width 3 and height 4, so the result has 4 rows and 3 columns.
  cvx::Mat::Zeros(8, 8, CV_8UC1).Resize(&half, cv::Size(3, 4), 0, 0, cv::INTER_AREA);
  EXPECT_EQ(half.rows, 4);
  EXPECT_EQ(half.cols, 3);
}

TEST(CvMatTest, DilateOfAnInteriorViewIgnoresThePixelsAroundIt) {
  cvx::Mat frame(10, 10, CV_8UC1);
  // The surroundings are brighter than anything in the view, so a single outside pixel entering
  // the maximum would show up as 255.
  frame.SetTo(cv::Scalar(255));
  cvx::Mat view = frame.SubMat(3, 3, 4, 4);
  view.SetTo(cv::Scalar(0));
  view.ptr<uint8_t>(0)[0] = 50;

  cvx::Mat dilated;
  view.Dilate(&dilated);
  ASSERT_EQ(dilated.rows, 4);
  // The 50 spreads over its 3 x 3 neighbourhood inside the view; the 255s
  // around the view never enter.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(dilated.ptr<uint8_t>(y)[x], (x <= 1 && y <= 1) ? 50 : 0) << x << "," << y;
    }
  }
  // An element of one column and three rows spreads vertically only.
  cvx::Mat tall;
  // The kernel's pixels are never set; only its 3 rows and 1 column matter. The 50 reaches the row
  // below it but not the column beside it.
  view.Dilate(&tall, cvx::Mat(3, 1, CV_8UC1), cv::Point(-1, -1), 1);
  EXPECT_EQ(tall.ptr<uint8_t>(1)[0], 50);
  EXPECT_EQ(tall.ptr<uint8_t>(0)[1], 0);
}

TEST(CvMatTest, MinEigenvalueOfAnIdealStepCorner) {
  // 255 where x >= 8 and y >= 8. With block 3 and aperture 3 the Sobel
  // gradients are scaled by 1 / (4 * 3 * 255); at the corner pixel (8, 8)
  // the block sums give dx^2 = dy^2 = 13/36 and dx dy = 4/36, whose smaller
  // eigenvalue is 9/36 = 0.25: the measure works on intensities of range 1.
  cvx::Mat corner = cvx::Mat::Zeros(16, 16, CV_8UC1);
  corner.SubMat(8, 8, 8, 8).SetTo(cv::Scalar(255));
  cvx::Mat eigen;
  corner.CornerMinEigenVal(&eigen, 3, 3);
  ASSERT_EQ(eigen.type(), CV_32FC1);
  EXPECT_NEAR(eigen.ptr<float>(8)[8], 0.25f, 1e-6);
  // One pixel up and left of the corner, the block sums are dx^2 = dy^2 = 5/36 and dx dy = 4/36,
  // so the smaller eigenvalue is 1/36.
  EXPECT_NEAR(eigen.ptr<float>(7)[7], 1.0f / 36, 1e-6);
  EXPECT_NEAR(eigen.ptr<float>(2)[12], 0.0f, 1e-7);  // flat
  EXPECT_NEAR(eigen.ptr<float>(12)[8], 0.0f, 1e-6);  // straight edge
}

}  // namespace

namespace {

TEST(CvMatTest, SolveAndProduct) {
  float a_data[] = {2, 0, 0, 4};
  float b_data[] = {2, 8};
  // Headers over the local arrays, which must outlive them. The step is in bytes: two floats a row
  // for a, one for b.
  cvx::Mat a(2, 2, CV_32FC1, a_data, 2 * sizeof(float));
  cvx::Mat b(2, 1, CV_32FC1, b_data, sizeof(float));
  cvx::Mat x;
  // The equations are 2 * x0 = 2 and 4 * x1 = 8, so x is (1, 2).
  ASSERT_TRUE(cvx::Mat::Solve(a, b, &x, cv::DECOMP_LU));
  EXPECT_EQ(x.rows, 2);
  EXPECT_EQ(x.cols, 1);
  EXPECT_FLOAT_EQ(x.ptr<float>(0)[0], 1.0f);
  EXPECT_FLOAT_EQ(x.ptr<float>(1)[0], 2.0f);
  float singular_data[] = {1, 1, 1, 1};
  cvx::Mat singular(2, 2, CV_32FC1, singular_data, 2 * sizeof(float));
  // Both rows are equal, so the determinant is 0 and LU reports failure. x keeps its earlier 2 x 1
  // allocation, and its contents are not looked at again.
  EXPECT_FALSE(cvx::Mat::Solve(singular, b, &x, cv::DECOMP_LU));

  cvx::Mat d;
  // An uninitialised c adds nothing: d is (2 * 2, 4 * 8) = (4, 32).
  cvx::Mat::Product(a, b, cvx::Mat(), &d);
  EXPECT_FLOAT_EQ(d.ptr<float>(0)[0], 4.0f);
  EXPECT_FLOAT_EQ(d.ptr<float>(1)[0], 32.0f);
  // With b as the addend the second row becomes 32 + 8 = 40; d already fits and is reused.
  cvx::Mat::Product(a, b, b, &d);
  EXPECT_FLOAT_EQ(d.ptr<float>(1)[0], 40.0f);
}

}  // namespace
