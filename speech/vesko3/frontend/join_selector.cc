/*
 * Each output frame is built in two passes: the first checks every configured slice against its
 * input frame and adds up the lengths, the second copies the values into an output sized once.
 * Ranges pair with inputs by position, so range i cuts frame i. Init refuses what can be judged
 * from the parameters alone, while ComputeFrame checks the bounds again because frame sizes are
 * known only there.
 */
#include "speech/vesko3/frontend/join_selector.h"

#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res JoinSelector::Init(const Params& params) {
  params_ = params.GetExtension(JoinSelectorParams::id);
  for (const JoinerRange& range : params_.range()) {
    // The bounds are compared as signed 32-bit values.
    const int32_t begin = static_cast<int32_t>(range.begin());
    const int32_t end = static_cast<int32_t>(range.end());
    // Equal bounds pass, and so does a negative begin such as -1 to 2, which ComputeFrame refuses
    // later.
    if ((begin != 0 || end != 0) && end < begin) {
      LOG(ERROR) << name() << ": Invalid range: " << begin << " to " << end;
      return Res(INITIALIZATION_ERROR);
    }
  }
  return Res();
}

Res JoinSelector::ComputeFrame(const FrameVector& input, Frame* output) {
  const auto& frames = input.values;
  if (frames.size() != static_cast<size_t>(params_.range_size())) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": ", frames.size(), " input frames for ",
                            params_.range_size(), " ranges."));
  }
  // Validates every slice before the output is sized.
  std::vector<int32_t> begins(frames.size()), ends(frames.size());
  // 64 bits wide, so the sum of many int32 lengths cannot wrap before it is compared with
  // INT32_MAX.
  int64_t total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const JoinerRange& range = params_.range(static_cast<int>(i));
    const int32_t size =
        frames[i]->channels.empty()
            ? 0
            : static_cast<int32_t>(frames[i]->channels[0].size());
    int32_t begin = static_cast<int32_t>(range.begin());
    int32_t end = static_cast<int32_t>(range.end());
    // 0 to 0 selects the whole frame, so an empty slice needs a nonzero pair such as 5 to 5. That
    // pair must still fit: a frame of 4 values refuses it.
    if (begin == 0 && end == 0) end = size;
    if (begin < 0 || end < begin || end > size) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat(name(), ": range ", begin, " to ", end,
                              " does not fit input ", i, " of ", size,
                              " values."));
    }
    begins[i] = begin;
    ends[i] = end;
    total += end - begin;
  }
  if (total > INT32_MAX) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": joined frame of ", total,
                            " values is too large."));
  }
  output->SetDimension(static_cast<int32_t>(total));
  std::vector<float>& y = output->channels[0];
  size_t at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // A frame without channels arrives here with both bounds 0, and skipping it keeps channels[0]
    // from being read on an empty vector.
    if (begins[i] == ends[i]) continue;
    const std::vector<float>& x = frames[i]->channels[0];
    for (int32_t v = begins[i]; v < ends[i]; ++v) y[at++] = x[v];
  }
  return Res();
}

REGISTER_CLASS(JoinSelector);

}  // namespace vesko
