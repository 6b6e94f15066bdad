// CopyStream passes reads through to its input; VectorOutputStream collects
// every object written to it.
#ifndef SPEECH_VESKO3_PIPELINE_COPY_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_COPY_STREAM_H_

#include <memory>

#include "base/mutex.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class CopyStream : public TransitStream {
 public:
  // INITIALIZATION_ERROR when never connected.
  Res Read(ObjectPtr* out) override;
};

class VectorOutputStream : public OutputStream {
 public:
  using Items = Vector<ObjectPtr>;
  VectorOutputStream() : items_(std::make_shared<Items>()) {}

  Res Write(ObjectPtr object) override;

  // The collected objects; read them after the writers have finished.
  std::shared_ptr<Items> items() const { return items_; }

 private:
  std::shared_ptr<Items> items_;
  Mutex mu_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_COPY_STREAM_H_
