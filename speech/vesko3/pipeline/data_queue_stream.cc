/*
 * Hands objects from producers to a reader through a deque guarded by one mutex, with a condition
 * variable that wakes the reader on new data or on the end flag.
 */
#include "speech/vesko3/pipeline/data_queue_stream.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

void DataQueueStream::Add(const ObjectPtr& object) {
  MutexLock lock(&mu_);
  CHECK(!end_of_stream_) << "Cannot add data after end of stream declared.";
  queue_.push_back(object);
  cv_.Signal();
}

Res DataQueueStream::Close() {
  MutexLock lock(&mu_);
  end_of_stream_ = true;
  cv_.Signal();
  return Res::OK();
}

Res DataQueueStream::Read(ObjectPtr* out) {
  MutexLock lock(&mu_);
  for (;;) {
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      cv_.Signal();
      return Res::OK();
    }
    if (end_of_stream_) {
      // Close signals once, so a reader that sees the end wakes the next one, and several blocked
      // readers are released in turn.
      cv_.Signal();
      return Res(END_OF_STREAM);
    }
    cv_.Wait(&mu_);
  }
}

REGISTER_CLASS(DataQueueStream);

}  // namespace vesko
