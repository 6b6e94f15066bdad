// Test-only stream (the test build of the engine library): turns each chunk
// of raw audio into one frame whose values are the chunk's little-endian
// int16 samples, read as costs; chunk k becomes frame k at k * 10 ms. Lets a
// JVM test script the acoustic costs a decoder sees.
#include <cstdint>
#include <memory>

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/frame.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class TestCostFrameStream : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override {
    for (;;) {
      ObjectPtr in;
      RETURN_IF_ERROR(input()->Read(&in));
      auto chunk = std::dynamic_pointer_cast<const String>(in);
      if (chunk == nullptr) continue;
      auto frame = std::make_shared<Frame>();
      frame->index = frames_;
      frame->timestamp = static_cast<int64_t>(frames_) * 10000000;
      const std::string& bytes = chunk->value;
      frame->SetDimension(static_cast<int32_t>(bytes.size() / 2));
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<uint8_t>(bytes[i]);
        const auto hi = static_cast<uint8_t>(bytes[i + 1]);
        frame->channels[0][i / 2] = static_cast<int16_t>(lo | (hi << 8));
      }
      ++frames_;
      *out = std::move(frame);
      return Res();
    }
  }

 private:
  int32_t frames_ = 0;
};
REGISTER_CLASS(TestCostFrameStream);

}  // namespace vesko
