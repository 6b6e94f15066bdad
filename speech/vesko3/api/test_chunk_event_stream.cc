// Test-only stream (test binaries and the test build of the engine library):
// turns each chunk of raw audio into one recognition event whose event type
// is 0 for a full 160-byte chunk and 1 otherwise, so tests can watch events
// arrive.
#include <memory>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class TestChunkEventStream : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override {
    for (;;) {
      ObjectPtr in;
      RETURN_IF_ERROR(input()->Read(&in));
      auto chunk = std::dynamic_pointer_cast<const String>(in);
      if (chunk == nullptr) continue;
      RecognitionEvent event;
      event.set_event_type(static_cast<RecognitionEvent::EventType>(
          chunk->value.size() == 160 ? 0 : 1));
      *out = std::make_shared<MessageObject<RecognitionEvent>>(event);
      return Res();
    }
  }
};
REGISTER_CLASS(TestChunkEventStream);

}  // namespace vesko
