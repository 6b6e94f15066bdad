#include "speech/vesko3/logs/logger.h"

#include <any>
#include <chrono>

#include "base/logging.h"
#include "base/timer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"

namespace vesko {
namespace {

using speech::logs::timeline::BackendRecognizerEvent;

// The ItemSize of a timeline item. The item holds only the wrapper, its
// timestamp and an event of scalar fields, so every item whose event has all
// three fields set has the same footprint: that one is measured once.
int64_t TimelineItemSize(const Loggable& item,
                         const BackendRecognizerEvent& event) {
  if (!event.has_end_time_usec() || !event.has_duration_usec() ||
      !event.has_type()) {
    return Logger::ItemSize(item);
  }
  static const int64_t size = Logger::ItemSize(item);
  return size;
}

}  // namespace

Logger::Logger(int64_t limit) : enabled_(limit != 0), limit_(limit) {}

Logger::~Logger() = default;

Res Logger::Init(const Params&) { return Res(); }

void Logger::Append(Loggable&& item) { store_.push_back(std::move(item)); }

void Logger::Compact(std::deque<Loggable>*) {}

int64_t Logger::ItemSize(const Loggable& item) {
  return static_cast<int32_t>(item.SpaceUsedLong());
}

int64_t Logger::logged_size() const {
  MutexLock lock(&mu_);
  return logged_size_;
}

void Logger::AddItem(Loggable&& item, int64_t size) {
  MutexLock lock(&mu_);
  if (limit_ >= 0 && logged_size_ + size >= limit_) {
    // Only worth trying while the last compaction left more than a tenth of
    // the budget free.
    if (static_cast<double>(limit_ - compacted_size_) > 0.1 * static_cast<double>(limit_)) {
      LOG(WARNING) << "Out of logging space, attempting a compaction. "
                   << "Logged so far: " << logged_size_ << "  New message: " << size
                   << "  Limit: " << limit_;
      Compact(&store_);
      int64_t total = 0;
      for (const Loggable& stored : store_) total += ItemSize(stored);
      logged_size_ = total;
      compacted_size_ = total;
      LOG(WARNING) << "After compaction: " << compacted_size_;
    }
    if (logged_size_ + size >= limit_) {
      if (!warned_) {
        LOG(WARNING) << "Logger size exceeded, discarding loggable info. "
                     << "Logged so far: " << logged_size_ << "  New message: " << size
                     << "  Limit: " << limit_;
        warned_ = true;
      }
      return;
    }
  }
  Append(std::move(item));
  logged_size_ += size;
}

std::deque<Loggable> Logger::Snapshot() const {
  MutexLock lock(&mu_);
  return store_;
}

Logger* Logger::FromResourceManager(const ResourceManager* manager) {
  if (manager == nullptr) return nullptr;
  // Called for every frame: the held type is checked by any_cast rather
  // than by comparing type names as strings.
  std::any resource;
  if (manager->GetResource("logger", &resource).IsError()) return nullptr;
  const auto* holder =
      std::any_cast<std::shared_ptr<const std::shared_ptr<Logger>>>(&resource);
  if (holder == nullptr || *holder == nullptr) return nullptr;
  return (*holder)->get();
}

void TimelineBackendEvent::StartAt(Type type, int64_t time_nsec,
                                   const ResourceManager* manager) {
  const int64_t now_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  event_.set_type(type);
  event_.set_end_time_usec(static_cast<int64_t>(static_cast<uint64_t>(time_nsec) / 1000));
  start_time_ms_ = now_nsec / 1000 / 1000;
  timer_ = -base::CycleClockNow();
  logger_ = Logger::FromResourceManager(manager);
  started_ = true;
}

void TimelineBackendEvent::Finish() {
  if (!started_) return;
  started_ = false;
  const int64_t elapsed = timer_ < 0 ? base::CycleClockNow() + timer_ : timer_;
  timer_ = elapsed;
  event_.set_duration_usec(
      static_cast<int64_t>(static_cast<double>(elapsed) * base::CycleTimer().us_per_cycle));
  if (logger_ == nullptr || !logger_->enabled()) return;
  // The item is built in place (no reflective copies) and moved into the
  // store.
  Loggable item;
  auto* wrapper = item.MutableExtension(BackendRecognizerEventWrapper::log_id);
  wrapper->set_timestamp_ms(start_time_ms_);
  BackendRecognizerEvent* event = wrapper->mutable_event();
  if (event_.has_end_time_usec()) event->set_end_time_usec(event_.end_time_usec());
  if (event_.has_duration_usec()) event->set_duration_usec(event_.duration_usec());
  if (event_.has_type()) event->set_type(event_.type());
  const int64_t size = TimelineItemSize(item, event_);
  logger_->AddItem(std::move(item), size);
}

}  // namespace vesko
