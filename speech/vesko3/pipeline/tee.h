// The tee: one buffer per stream shared by any number of consumers.
//
// The base stream is read once per object, by whichever sibling needs the
// next object first, outside the lock; every object stays buffered until the
// last sibling has taken it. The first error of the base stream is sticky; a
// std::bad_alloc out of its read is such an error (OutOfMemoryStatus).
#ifndef SPEECH_VESKO3_PIPELINE_TEE_H_
#define SPEECH_VESKO3_PIPELINE_TEE_H_

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class TeeInputStream;

// The end of a stream whose work threw std::bad_alloc, logged at ERROR:
// speech::RECOGNIZER_ALLOCATION_FAILED, "out of memory in stream 'NAME'". The
// boundaries that call it (the tee around each read, the pipeline thread
// around each read, write and close, the pipeline around each finish, the
// builder around each stream's construction) never read from or write to
// that stream again, so state it left half-updated is not used for data.
Res OutOfMemoryStatus(const std::string& stream);

// The shared state of one tee.
struct TeeInfo {
  explicit TeeInfo(std::shared_ptr<InputStream> input, int max_buffer_size);

  Mutex mutex;
  CondVar read_done;
  // A base read is under way. Set under the mutex; a lone sibling's read
  // clears it without the mutex and signals read_done only when readers wait
  // (waiting_readers, raised under the mutex before they wait).
  std::atomic<bool> reading{false};
  std::atomic<int> waiting_readers{0};
  std::shared_ptr<InputStream> base;
  int max_buffer_size_ = 0;  // 0: no limit
  std::list<ObjectPtr> buffer_;
  std::list<TeeInputStream*> siblings;
  bool read_called_ = false;
  bool canceled = false;
  std::shared_ptr<Res> status;
};

class Tee {
 public:
  explicit Tee(std::shared_ptr<TeeInfo> info) : info_(std::move(info)) {}

  // A new consumer view; fatal after the first read.
  std::shared_ptr<InputStream> Split();
  int SiblingCount() const;
  // Marks the tee canceled: each sibling's next read returns STREAM_CANCELED.
  Res Cancel();

  // Objects buffered and not yet read by every sibling.
  int BufferSizeForTest() const;

 private:
  std::shared_ptr<TeeInfo> info_;
};

// One consumer's view of a tee.
class TeeInputStream : public InputStream {
 public:
  explicit TeeInputStream(std::shared_ptr<TeeInfo> info);
  ~TeeInputStream() override;

  Res Read(ObjectPtr* out) override;
  Res Connect(std::shared_ptr<InputStream> input) override;
  // The base stream's name.
  std::string name() const override;

 private:
  friend class Tee;
  // Moves past the object at the position; drops the oldest buffered object
  // once no sibling still needs it. Returns true when it dropped one.
  bool Advance();

  std::shared_ptr<TeeInfo> info_;
  std::list<ObjectPtr>::iterator position_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_TEE_H_
