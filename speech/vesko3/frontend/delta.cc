/*
 * Computes the regression slope at the middle frame of a window of 2 * reach + 1 frames. Init has
 * to succeed first, as it sets the reach that determines the window and the normaliser that scales
 * each pair of frames in ComputeFrame.
 */
#include "speech/vesko3/frontend/delta.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// Bounds the window of a misconfigured stream.
constexpr uint32_t kMaxReach = 1u << 16;

// A frame without channels counts as 0 values, so it meets the size check instead of an access to
// channels[0].
size_t ValueCount(const Frame& frame) {
  return frame.channels.empty() ? 0 : frame.channels[0].size();
}

}  // namespace

Res Delta::Init(const Params& params) {
  params_ = params.GetExtension(DeltaParams::id);
  if (params_.reach() > kMaxReach || params_.input_size() < 0) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": reach ", params_.reach(),
                            " and input_size ", params_.input_size(),
                            " must be within [0, ", kMaxReach,
                            "] and >= 0."));
  }
  reach_ = static_cast<int32_t>(params_.reach());
  float sum = 0.0f;
  // The product is taken in 64 bits because i can reach 65536, whose square does not fit in 32.
  // For reach 2 the sum is 1 + 4 = 5 and the normaliser 0.1.
  for (int32_t i = 1; i <= reach_; ++i) sum += static_cast<float>(int64_t{i} * i);
  normaliser_ = static_cast<float>(1.0 / (2.0 * static_cast<double>(sum)));
  output_dimension = params_.input_size();
  return Res();
}

Res Delta::ComputeFrame(const FrameVector& input, Frame* output) {
  const auto& window = input.values;
  CHECK_EQ(window.size(), 2 * params_.reach() + 1);
  // The terms are added onto y, so it must arrive sized and filled with zeros.
  std::vector<float>& y = output->channels[0];
  const size_t size = y.size();
  // The middle frame, window[reach_], cancels out of the regression and is neither read nor
  // checked for size.
  for (int32_t i = 1; i <= reach_; ++i) {
    const Frame& left = *window[reach_ - i];
    const Frame& right = *window[reach_ + i];
    const size_t left_size = ValueCount(left);
    const size_t right_size = ValueCount(right);
    if (left_size != size || right_size != left_size) {
      return Res(GENERIC_STREAM_FAILURE,
                 absl::StrCat("Frame size mismatch, left=", left_size,
                              ", right=", right_size, ", output=", size));
    }
    if (size == 0) continue;
    const float factor = static_cast<float>(i) * normaliser_;
    const std::vector<float>& l = left.channels[0];
    const std::vector<float>& r = right.channels[0];
    for (size_t j = 0; j < size; ++j) y[j] = y[j] + factor * (r[j] - l[j]);
  }
  return Res();
}

REGISTER_CLASS(Delta);

}  // namespace vesko
