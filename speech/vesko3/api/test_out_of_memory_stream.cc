// Test-only stream (test binaries and the test build of the engine library):
// passes its input on, and throws std::bad_alloc when it reads a chunk of
// raw audio of 99 bytes, as a stream whose allocation fails would.
#include <new>

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class TestOutOfMemoryStream : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override {
    RETURN_IF_ERROR(input()->Read(out));
    auto chunk = std::dynamic_pointer_cast<const String>(*out);
    if (chunk != nullptr && chunk->value.size() == 99) throw std::bad_alloc();
    return Res();
  }
};
REGISTER_CLASS(TestOutOfMemoryStream);

}  // namespace vesko
