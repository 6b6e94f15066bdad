// Seeds of the camera frame fuzzer: small grey and four-byte frames with
// padded rows, written here.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

std::string Frame(int32_t width, int32_t height, int32_t channels, int32_t pixel_stride,
                  int32_t row_stride) {
  const int32_t layout[5] = {width, height, channels, pixel_stride, row_stride};
  std::string bytes(reinterpret_cast<const char*>(layout), sizeof(layout));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < row_stride; ++x) bytes.push_back(static_cast<char>((x * 7 + y * 13) & 255));
  }
  return bytes;
}

}  // namespace

std::vector<fuzz::Seed> fuzz::Seeds() {
  return {{"grey", Frame(64, 48, 1, 1, 64)},
          {"bgra_as_bgr", Frame(32, 24, 3, 4, 136)},
          {"rgba", Frame(40, 30, 4, 4, 160)}};
}
