/*
 * Keeps logged items in memory in the order they arrive, within an optional size budget. Ordinary
 * items go into a deque, while timeline events are held as small fixed-size records in separate
 * blocks and become Loggable items only when a snapshot or a compaction needs them. Each record
 * remembers how many stored items precede it, which is enough to restore the common order. The
 * store, the records and the size counters are shared and guarded by one mutex.
 * TimelineBackendEvent times a span between StartAt and Finish and then hands its record to the
 * logger.
 */
#include "speech/vesko3/logs/logger.h"

#include <any>
#include <chrono>

#include "base/logging.h"
#include "base/timer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"

namespace vesko {

using speech::logs::timeline::BackendRecognizerEvent;

// 0 turns logging off, a negative limit means no budget, and a positive one is the budget in
// bytes.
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

// Tells whether `size` more bytes fit, compacting first if that seems worthwhile. The caller must
// hold `mu_`. Reaching the limit exactly already counts as full. With a limit of 1000, a
// compaction that left 850 allows another attempt, since 150 > 100; one that left 920 does not.
bool Logger::MakeRoom(int64_t size) {
  if (limit_ < 0 || logged_size_ + size < limit_) return true;
  // Only worth trying while the last compaction left more than a tenth of
  // the budget free.
  if (static_cast<double>(limit_ - compacted_size_) > 0.1 * static_cast<double>(limit_)) {
    LOG(WARNING) << "Out of logging space, attempting a compaction. "
                 << "Logged so far: " << logged_size_ << "  New message: " << size
                 << "  Limit: " << limit_;
    // The records must be merged first: the recount below looks only at `store_`, so the size of
    // unmerged ones would be lost.
    MergeTimeline();
    Compact(&store_);
    int64_t total = 0;
    for (const Loggable& stored : store_) total += ItemSize(stored);
    logged_size_ = total;
    compacted_size_ = total;
    LOG(WARNING) << "After compaction: " << compacted_size_;
  }
  if (logged_size_ + size >= limit_) {
    // Only the first refused item is reported, so a full logger does not flood the log.
    if (!warned_) {
      LOG(WARNING) << "Logger size exceeded, discarding loggable info. "
                   << "Logged so far: " << logged_size_ << "  New message: " << size
                   << "  Limit: " << limit_;
      warned_ = true;
    }
    return false;
  }
  return true;
}

void Logger::AddItem(Loggable&& item, int64_t size) {
  MutexLock lock(&mu_);
  if (!MakeRoom(size)) return;
  Append(std::move(item));
  logged_size_ += size;
}

void Logger::AddTimeline(const TimelineRecord& record, int64_t size) {
  MutexLock lock(&mu_);
  if (!MakeRoom(size)) return;
  // A record's position has 32 bits. Once the store outgrows that, pending records are merged and
  // the event is stored directly, which keeps the order.
  if (store_.size() < UINT32_MAX) {
    // A block is added only when all existing ones are full. Blocks remain after a merge and are
    // filled again.
    if (timeline_size_ == timeline_blocks_.size() * kTimelineBlock) {
      timeline_blocks_.emplace_back(new TimelineRecord[kTimelineBlock]);
    }
    TimelineRecord& stored =
        timeline_blocks_[timeline_size_ / kTimelineBlock][timeline_size_ % kTimelineBlock];
    stored = record;
    stored.position = static_cast<uint32_t>(store_.size());
    ++timeline_size_;
  } else {
    MergeTimeline();
    store_.push_back(TimelineItem(record));
  }
  logged_size_ += size;
}

Loggable Logger::TimelineItem(const TimelineRecord& record) {
  Loggable item;
  auto* wrapper = item.MutableExtension(BackendRecognizerEventWrapper::log_id);
  wrapper->set_timestamp_ms(record.timestamp_ms);
  BackendRecognizerEvent* event = wrapper->mutable_event();
  event->set_end_time_usec(record.end_time_usec);
  event->set_duration_usec(record.duration_usec);
  event->set_type(static_cast<BackendRecognizerEvent::Type>(record.type));
  return item;
}

// Turns the records into items at their places in the store; `mu_` must be held. Positions never
// decrease, so one pass is enough. The loop includes i == store_.size() for records added after
// the last item: items A, B with positions 0, 2, 2 give T A B T T.
void Logger::MergeTimeline() {
  if (timeline_size_ == 0) return;
  std::deque<Loggable> merged;
  size_t next = 0;
  for (size_t i = 0; i <= store_.size(); ++i) {
    while (next < timeline_size_ && timeline(next).position == i) {
      merged.push_back(TimelineItem(timeline(next++)));
    }
    if (i < store_.size()) merged.push_back(std::move(store_[i]));
  }
  store_.swap(merged);
  timeline_size_ = 0;
}

// Interleaves as MergeTimeline does, but copies, leaving the store and the records unchanged.
std::deque<Loggable> Logger::Snapshot() const {
  MutexLock lock(&mu_);
  std::deque<Loggable> items;
  size_t next = 0;
  for (size_t i = 0; i <= store_.size(); ++i) {
    while (next < timeline_size_ && timeline(next).position == i) {
      items.push_back(TimelineItem(timeline(next++)));
    }
    if (i < store_.size()) items.push_back(store_[i]);
  }
  return items;
}

// The returned pointer does not own the logger, so it is usable only while a shared_ptr elsewhere
// keeps the logger alive.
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
  // A negative value marks a running timer: a start at 1000 is kept as -1000, and adding 1500 in
  // Finish gives 500 cycles.
  timer_ = -base::CycleClockNow();
  logger_ = Logger::FromResourceManager(manager);
  started_ = true;
}

// Does nothing without a preceding StartAt, so a second call cannot log the event twice. The
// duration is set even when there is no logger.
void TimelineBackendEvent::Finish() {
  if (!started_) return;
  started_ = false;
  const int64_t elapsed = timer_ < 0 ? base::CycleClockNow() + timer_ : timer_;
  timer_ = elapsed;
  event_.set_duration_usec(
      static_cast<int64_t>(static_cast<double>(elapsed) * base::CycleTimer().us_per_cycle));
  if (logger_ == nullptr || !logger_->enabled()) return;
  // Every item of a timeline event has the same footprint (a wrapper with
  // its timestamp and an event of three scalars): it is measured once.
  static const int64_t size = Logger::ItemSize(
      Logger::TimelineItem({0, 0, 0, BackendRecognizerEvent::FRAME_ARRIVED, 0}));
  Logger::TimelineRecord record;
  record.timestamp_ms = start_time_ms_;
  record.end_time_usec = event_.end_time_usec();
  record.duration_usec = event_.duration_usec();
  record.type = static_cast<int32_t>(event_.type());
  // AddTimeline sets the real position under its lock.
  record.position = 0;
  logger_->AddTimeline(record, size);
}

}  // namespace vesko
