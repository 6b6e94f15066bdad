// Test support of the test builds of the JNI libraries: frame k of scripted
// acoustic costs, at k * 10 ms, from a chunk of raw audio whose
// little-endian int16 samples are the costs. Header only.
#ifndef SPEECH_VESKO3_API_TEST_COST_FRAMES_H_
#define SPEECH_VESKO3_API_TEST_COST_FRAMES_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/vesko3/frontend/base/frame.h"

namespace vesko {

inline std::shared_ptr<Frame> CostFrame(const std::string& bytes, int32_t index) {
  auto frame = std::make_shared<Frame>();
  frame->index = index;
  frame->timestamp = static_cast<int64_t>(index) * 10000000;
  frame->SetDimension(static_cast<int32_t>(bytes.size() / 2));
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<uint8_t>(bytes[i]);
    const auto hi = static_cast<uint8_t>(bytes[i + 1]);
    frame->channels[0][i / 2] = static_cast<int16_t>(lo | (hi << 8));
  }
  return frame;
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_TEST_COST_FRAMES_H_
