// Test-only additions of the test build of the phone recognizer library:
// the FST (mutable and "const") and HMM-list resource builders, which only
// the speech engine library registers, so that a JVM test can load a small
// decoder graph or the example word-loop graph; and
// a stream that turns each chunk of raw audio into one frame of costs (its
// little-endian int16 samples; chunk k becomes frame k at k * 10 ms), except
// that a chunk of exactly two bytes becomes a flush signal without the
// end-of-segment flag.
#include <cstdint>
#include <memory>

#include "speech/vesko3/api/test_cost_frames.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/resource/fst_resource.h"
#include "speech/vesko3/resource/hmm_list_resource.h"

namespace vesko {

REGISTER_CLASS(StdFstResourceBuilder);
REGISTER_CLASS(StdConstFstResourceBuilder);
REGISTER_CLASS(HmmListResourceBuilder);

class TestCostFlushStream : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override {
    for (;;) {
      ObjectPtr in;
      RETURN_IF_ERROR(input()->Read(&in));
      auto chunk = std::dynamic_pointer_cast<const String>(in);
      if (chunk == nullptr) continue;
      const std::string& bytes = chunk->value;
      if (bytes.size() == 2) {
        *out = std::make_shared<FlushSignal>(false);
        return Res();
      }
      *out = CostFrame(bytes, frames_++);
      return Res();
    }
  }

 private:
  int32_t frames_ = 0;
};
REGISTER_CLASS(TestCostFlushStream);

}  // namespace vesko
