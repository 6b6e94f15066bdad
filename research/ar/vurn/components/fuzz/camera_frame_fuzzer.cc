// Camera frames from Java: five native-endian int32 (width, height, channel
// count, pixel stride, row stride), then the buffer's bytes. The processor
// must refuse every layout the buffer cannot hold, and track the rest. An
// accepted layout is fed twice, the second time with the buffer's bytes in
// reverse order, so that region flow, motion estimation, the box in the
// middle of the frame and the stability anchor all run on the pair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "research/ar/vurn/behaviors/box_tracking.h"
#include "research/ar/vurn/behaviors/stability_detection.h"
#include "research/ar/vurn/components/camera_processor.h"
#include "research/ar/vurn/core/director.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 5 * sizeof(int32_t);
  if (size < kHeader) return 0;
  int32_t layout[5];
  std::memcpy(layout, data, kHeader);
  vurn::behaviors::BoxTracking boxes;
  vurn::behaviors::StabilityDetection stability;
  vurn::components::CameraProcessor processor;
  fuzz::Require(processor.AddBehavior(&boxes) && processor.AddBehavior(&stability));
  processor.Start();
  const int64_t capacity = static_cast<int64_t>(size - kHeader);
  const uint8_t* pixels = data + kHeader;
  if (!processor.Process(layout[0], layout[1], layout[2], layout[3], layout[4], pixels,
                         capacity)) {
    return 0;
  }
  fuzz::Require(processor.work_image().cols == layout[0] &&
                processor.work_image().rows == layout[1] &&
                processor.work_image().channels() == layout[2]);
  processor.director()->WaitUntilAllIdle();
  const float w = static_cast<float>(layout[0]), h = static_cast<float>(layout[1]);
  const int32_t box = boxes.Register(w / 2, h / 2, w / 4, h / 4);
  fuzz::Require(box >= 0);
  stability.RequestAnchor();
  std::vector<uint8_t> reversed(pixels, pixels + capacity);
  std::reverse(reversed.begin(), reversed.end());
  fuzz::Require(processor.Process(layout[0], layout[1], layout[2], layout[3], layout[4],
                                  reversed.data(), capacity));
  processor.director()->WaitUntilAllIdle();
  float x = 0, y = 0;
  stability.MapFromAnchor(0.5f, 0.5f, &x, &y);
  stability.MapToAnchor(0.5f, 0.5f, &x, &y);
  boxes.GetTracked(box);
  return 0;
}
