// Image measures of region flow.
#include "video/content_analysis/motion_stabilization/util/image_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "camtrack/base/logging.h"
#include "video/content_analysis/motion_stabilization/android/cv_cpp_wrapper.h"

namespace video {
namespace stabilization {

float MedianFrameDifference(const cvx::Mat& img_1, const cvx::Mat& img_2) {
  img_1.CheckInitialized(__FILE__, __LINE__);
  img_2.CheckInitialized(__FILE__, __LINE__);
  // Size is tested before channels, so images that differ in both report the size.
  if (img_1.rows != img_2.rows || img_1.cols != img_2.cols) {
    camtrack::LogMessageFatal(__FILE__, __LINE__).stream()
        << "Check failed: img_1.size() == img_2.size() ";
  }
  CHECK(img_1.channels() == img_2.channels());
  const int channels = img_1.channels();
  const float inv_channels = 1.0f / channels;
  std::vector<float> values;
  values.reserve(static_cast<size_t>(img_1.rows) * img_1.cols);
  for (int y = 0; y < img_1.rows; ++y) {
    const uint8_t* a = img_1.ptr<uint8_t>(y);
    const uint8_t* b = img_2.ptr<uint8_t>(y);
    // x counts channel values, not pixels, so it steps by the channel count and a[x + k] is
    // channel k of one pixel.
    for (int x = 0; x < img_1.cols * channels; x += channels) {
      float sum = 0;
      for (int k = 0; k < channels; ++k) {
        // The bytes are widened to int first, so 10 - 13 gives -3 and then 3 rather than wrapping
        // round.
        sum += static_cast<float>(std::abs(int{a[x + k]} - int{b[x + k]}));
      }
      values.push_back(sum * inv_channels);
    }
  }
  // Without a pixel there is no middle element to dereference, so empty images are fatal too.
  CHECK(!values.empty());
  const auto middle = values.begin() + values.size() / 2;
  // Puts only the middle element in its sorted place, which is cheaper than a full sort.
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace stabilization
}  // namespace video
