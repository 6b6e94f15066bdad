/*
 * Joins sampled frames of a sliding window into one longer output frame. Init settles the
 * effective parameters in a fixed order (shared resource, reach, right context), checks them and
 * derives the output size. The window base asks for the contexts and calls ComputeFrame once per
 * window, which copies the chosen frames one after another. The frame count from Init and the loop
 * in ComputeFrame must agree, or the output would be overrun or left partly unset.
 */
#include "speech/vesko3/frontend/frame_stacker.h"

#include <cmath>
#include <limits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/proto_resource.h"

namespace vesko {
namespace {

// Bounds the window of a misconfigured stream, as for the delta reach: a
// larger context would allocate gigabytes of window.
constexpr uint32_t kMaxContext = 1u << 16;

// A frame without channels counts as empty, so channels[0] is not touched before it is known to
// exist.
size_t ValueCount(const Frame& frame) {
  return frame.channels.empty() ? 0 : frame.channels[0].size();
}

}  // namespace

Res FrameStacker::Init(const Params& params) {
  params_ = params.GetExtension(FrameStackerParams::id);
  if (params_.has_params_ref()) {
    const ResourceManager* manager = GetResourceManager();
    if (manager == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 "ResourceManager required to load params_ref.");
    }
    const FrameStackerParams* shared = nullptr;
    RETURN_IF_ERROR(manager->GetResource(params_.params_ref(), &shared));
    // Fields set in the resource win over the stream's own, and unset ones leave them alone. This
    // comes before the reach check, so a left_context from the resource clashes with a reach of
    // the stream.
    params_.MergeFrom(*shared);
  }
  if (params_.has_reach()) {
    if (params_.has_left_context() || params_.has_right_context()) {
      return Res(INITIALIZATION_ERROR,
                 "Doesn't make sense to specify reach and left/right context");
    }
    // The right context is unset here and picks up the same value just below.
    params_.set_left_context(params_.reach());
    params_.clear_reach();
  }
  if (!params_.has_right_context()) {
    params_.set_right_context(params_.left_context());
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  zero_padding_ = params_.frame_zero_padding();
#endif
  // Zero would divide by zero below and keep the loop in ComputeFrame from advancing.
  if (params_.sample_every_n() == 0) {
    return Res(INITIALIZATION_ERROR, "sample_every_n() must be >= 1");
  }
  if (params_.left_context() > kMaxContext ||
      params_.right_context() > kMaxContext) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": left_context ", params_.left_context(),
                            " and right_context ", params_.right_context(),
                            " must be at most ", kMaxContext, "."));
  }
  // Cannot wrap after the bound above: at most 65536 + 65536 + 1 = 131073.
  const uint32_t window = params_.left_context() + params_.right_context() + 1;
  const float quotient = static_cast<float>(window) /
                         static_cast<float>(params_.sample_every_n());
  // Rounds up because the oldest frame is taken in any case: 7 frames with step 2 give positions
  // 0, 2, 4 and 6, so 3.5 becomes 4.
  const int64_t stacked = static_cast<int64_t>(std::ceil(quotient));
  const int64_t size = int64_t{params_.input_size()} * stacked;
  if (size > std::numeric_limits<int32_t>::max()) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": output frame of ", size,
                            " values is too large."));
  }
  // These members change after all checks have passed, while a failed Init may already have
  // altered params_.
  left_ = static_cast<int32_t>(params_.left_context());
  right_ = static_cast<int32_t>(params_.right_context());
  num_stacked_ = static_cast<int32_t>(stacked);
  output_dimension = static_cast<int32_t>(size);
  return Res();
}

Res FrameStacker::ComputeFrame(const FrameVector& input, Frame* output) {
  const auto& window = input.values;
  const size_t expected = params_.input_size();
  // Every frame is checked, so no window of odd frames writes past the
  // output or leaves part of it unset.
  for (const FramePtr& frame : window) {
    const size_t size = ValueCount(*frame);
    if (size != expected) {
      return Res(STREAM_INVALID_FRAME_DIMENSION,
                 absl::StrCat(name(), ": Frame of ", size,
                              " values in the window, expected input_size ",
                              expected, "."));
    }
  }
  // Channel 0 must already have the output size, as the copies write in place and do not grow it.
  std::vector<float>& y = output->channels[0];
  const size_t step = params_.sample_every_n();
  size_t offset = 0;
  // Counts from the oldest frame, not the centre: contexts of 2 with step 3 take positions 0 and
  // 3, which are offsets -2 and +1.
  for (size_t k = 0; k < window.size(); k += step) {
    const std::vector<float>& x = window[k]->channels[0];
    std::copy(x.begin(), x.end(), y.begin() + offset);
    offset += x.size();
  }
  return Res();
}

// "FrameStackerParams" is the classname that resource definitions use, while the registration
// below goes by the class's own name.
FrameStackerParamsResourceBuilder::FrameStackerParamsResourceBuilder()
    : ResourceBuilderBase("FrameStackerParams",
                          IndependentFactory<FrameStackerParams>(
                              &ProtoResourceFromParams<FrameStackerParams>)) {}

REGISTER_CLASS(FrameStacker);
REGISTER_CLASS(FrameStackerParamsResourceBuilder);

}  // namespace vesko
