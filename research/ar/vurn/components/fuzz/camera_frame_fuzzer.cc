// Camera frames from Java: five native-endian int32 (width, height, channel
// count, pixel stride, row stride), then the buffer's bytes. The processor
// must refuse every layout the buffer cannot hold, and track the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "research/ar/vurn/components/camera_processor.h"
#include "research/ar/vurn/core/director.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 5 * sizeof(int32_t);
  if (size < kHeader) return 0;
  int32_t layout[5];
  std::memcpy(layout, data, kHeader);
  vurn::components::CameraProcessor processor;
  processor.Start();
  const int64_t capacity = static_cast<int64_t>(size - kHeader);
  if (processor.Process(layout[0], layout[1], layout[2], layout[3], layout[4], data + kHeader,
                        capacity)) {
    fuzz::Require(processor.work_image().cols == layout[0] &&
                  processor.work_image().rows == layout[1] &&
                  processor.work_image().channels() == layout[2]);
    processor.director()->WaitUntilAllIdle();
  }
  return 0;
}
