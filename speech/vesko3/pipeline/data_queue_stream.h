// A stream fed from outside the pipeline: producers Add objects on any
// thread, the reader gets them in order and blocks while none is queued.
#ifndef SPEECH_VESKO3_PIPELINE_DATA_QUEUE_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_DATA_QUEUE_STREAM_H_

#include <deque>

#include "base/mutex.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class DataQueueStream : public InputStream {
 public:
  // Appends an object. Adding after Close is a fatal check.
  void Add(const ObjectPtr& object);
  // Declares the end of the data; the objects queued before it are still
  // read. Always OK.
  Res Close() override;
  // The oldest queued object; blocks while the queue is empty and the end is
  // not declared; END_OF_STREAM once it is declared and the queue is empty.
  Res Read(ObjectPtr* out) override;

 private:
  std::deque<ObjectPtr> queue_;
  bool end_of_stream_ = false;
  Mutex mu_;
  CondVar cv_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_DATA_QUEUE_STREAM_H_
