#include "speech/vesko3/pipeline/tee.h"

#include <iterator>
#include <new>

#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace vesko {

Res OutOfMemoryStatus(const std::string& stream) {
  std::string message = "out of memory in stream '" + stream + "'";
  LOG(ERROR) << message;
  return Res(speech::RECOGNIZER_ALLOCATION_FAILED, message);
}

TeeInfo::TeeInfo(std::shared_ptr<InputStream> input, int max_buffer_size)
    : base(CHECK_NOTNULL(input)),
      max_buffer_size_(max_buffer_size),
      status(std::make_shared<Res>()) {}

std::shared_ptr<InputStream> Tee::Split() {
  auto sibling = std::make_shared<TeeInputStream>(info_);
  MutexLock lock(&info_->mutex);
  CHECK(!info_->read_called_)
      << info_->base->name()
      << ": Tee.Split() may not be called after reading from the stream.";
  sibling->set_name(info_->base->name() + "_tee");
  info_->siblings.push_back(sibling.get());
  sibling->position_ = info_->buffer_.begin();
  return sibling;
}

int Tee::SiblingCount() const {
  MutexLock lock(&info_->mutex);
  return static_cast<int>(info_->siblings.size());
}

Res Tee::Cancel() {
  MutexLock lock(&info_->mutex);
  info_->canceled = true;
  return Res();
}

int Tee::BufferSizeForTest() const {
  MutexLock lock(&info_->mutex);
  return static_cast<int>(info_->buffer_.size());
}

TeeInputStream::TeeInputStream(std::shared_ptr<TeeInfo> info)
    : info_(std::move(info)), position_(info_->buffer_.end()) {}

TeeInputStream::~TeeInputStream() {
  {
    MutexLock lock(&info_->mutex);
    // Objects only this sibling still had to read are dropped.
    while (position_ != info_->buffer_.end()) {
      if (!Advance()) break;
    }
    info_->siblings.remove(this);
    if (info_->siblings.empty()) info_->base->tee_.reset();
  }
  info_.reset();
}

bool TeeInputStream::Advance() {
  auto taken = position_;
  ++position_;
  if (taken != info_->buffer_.begin()) return false;
  for (TeeInputStream* sibling : info_->siblings) {
    if (sibling != this && sibling->position_ == taken) return false;
  }
  info_->buffer_.erase(taken);
  return true;
}

Res TeeInputStream::Read(ObjectPtr* out) {
  TeeInfo& info = *info_;
  info.mutex.Lock();
  info.read_called_ = true;
  if (info.canceled) {
    info.mutex.Unlock();
    return Res(STREAM_CANCELED, "");
  }
  for (;;) {
    if (position_ != info.buffer_.end()) {
      *out = *position_;
      Advance();
      info.mutex.Unlock();
      return Res();
    }
    if (info.reading.load()) {
      info.waiting_readers.fetch_add(1);
      if (info.reading.load()) info.read_done.Wait(&info.mutex);
      info.waiting_readers.fetch_sub(1);
      continue;
    }
    if (info.status->IsError()) {
      Res status = *info.status;
      info.mutex.Unlock();
      return status;
    }

    info.reading.store(true);
    // A lone sibling with nothing buffered stays so: no sibling can be split
    // off once reading has begun. Its object needs no buffering, and its
    // read completes without taking the mutex again.
    const bool alone = info.siblings.size() == 1 && info.buffer_.empty();
    ObjectPtr object;
    // The list node that buffers the object and the sticky copy of a failure
    // are allocated here, outside the lock, like everything the base stream's
    // read allocates: a failed allocation ends the stream with a status and
    // the tee's own state stays whole. The failed base is never read again.
    std::list<ObjectPtr> node;
    std::shared_ptr<Res> failure;
    info.mutex.Unlock();
    Res status;
    try {
      status = info.base->Read(&object);
      if (status.IsError()) {
        failure = std::make_shared<Res>(status);
      } else if (!alone) {
        node.push_back(std::move(object));
      }
    } catch (const std::bad_alloc&) {
      status = OutOfMemoryStatus(info.base->name());
      failure = std::make_shared<Res>(status);
    }
    if (alone && !status.IsError()) {
      info.reading.store(false);
      if (info.waiting_readers.load() > 0) {
        MutexLock lock(&info.mutex);
        info.read_done.SignalAll();
      }
      *out = std::move(object);
      return Res();
    }
    info.mutex.Lock();
    info.reading.store(false);
    info.read_done.SignalAll();

    if (status.IsError()) {
      info.status = std::move(failure);
      info.mutex.Unlock();
      return status;
    }
    info.buffer_.splice(info.buffer_.end(), node);
    if (info.max_buffer_size_ > 0) {
      CHECK(info_->buffer_.size() <= info_->max_buffer_size_)
          << "Buffer too large: one stream isn't reading fast enough or one "
             "is reading too fast.";
    }
    auto newest = std::prev(info.buffer_.end());
    for (TeeInputStream* sibling : info.siblings) {
      if (sibling->position_ == info.buffer_.end()) sibling->position_ = newest;
    }
    *out = *position_;
    Advance();
    info.mutex.Unlock();
    return Res();
  }
}

Res TeeInputStream::Connect(std::shared_ptr<InputStream>) {
  LOG(ERROR) << "TeeInputStream wraps another InputStream via constructor.  If "
                "the base stream needs Connect()ing, call Connect() before "
                "splitting via Tee().";
  return Res(STREAM_NOT_CONNECTABLE);
}

std::string TeeInputStream::name() const { return info_->base->name(); }

}  // namespace vesko
