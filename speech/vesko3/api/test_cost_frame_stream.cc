// Test-only stream (the test build of the engine library): turns each chunk
// of raw audio into one frame whose values are the chunk's little-endian
// int16 samples, read as costs; chunk k becomes frame k at k * 10 ms. Lets a
// JVM test script the acoustic costs a decoder sees.
#include <cstdint>
#include <memory>

#include "speech/vesko3/api/test_cost_frames.h"
#include "speech/vesko3/core/registry.h"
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
      *out = CostFrame(chunk->value, frames_++);
      return Res();
    }
  }

 private:
  int32_t frames_ = 0;
};
REGISTER_CLASS(TestCostFrameStream);

}  // namespace vesko
