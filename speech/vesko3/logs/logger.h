// vesko::Logger: the thread-safe, size-bounded store of one session's logged
// items; vesko::TimelineBackendEvent: a scoped timer that logs how long one
// step of engine work took.
//
// The recognizer creates one logger per session; the pipeline builder
// publishes it to the session's streams as the session resource "logger",
// where FromResourceManager finds it. Items are vesko::Loggable messages
// carrying one typed message under its `log_id` extension and, optionally, a
// vesko::LoggableTag.
#ifndef SPEECH_VESKO3_LOGS_LOGGER_H_
#define SPEECH_VESKO3_LOGS_LOGGER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/common/status.h"
#include "speech/vesko3/core/loggable.pb.h"
#include "speech/vesko3/logs/loggable_tag.pb.h"

namespace vesko {

class Params;
class ResourceManager;

class Logger {
 public:
  // The budget of the logger the recognizer creates for each session.
  static constexpr int64_t kDefaultByteLimit = 104857600;  // 100 MiB

  // limit: byte budget; negative is unlimited, 0 disables the logger.
  explicit Logger(int64_t limit);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Called with the session's parameters before the logger is published.
  virtual Res Init(const Params& params);

  // Stores a copy of message (under T's `log_id` extension of Loggable) and,
  // when tag is not empty, the tag. Items that would reach the budget are
  // dropped after a compaction attempt; see AddItem.
  template <typename T>
  void Add(const T& message, const std::string& tag) {
    if (!enabled_) return;
    Loggable item;
    item.MutableExtension(T::log_id)->CopyFrom(message);
    if (!tag.empty()) item.MutableExtension(LoggableTag::log_id)->set_tag(tag);
    const int64_t size = ItemSize(item);
    AddItem(std::move(item), size);
  }

  // A copy of every stored item, in the order they were added.
  std::deque<Loggable> Snapshot() const;

  // The logger published in manager as "logger"; null for a null manager or
  // when the resource is missing or of another type.
  static Logger* FromResourceManager(const ResourceManager* manager);

  bool enabled() const { return enabled_; }
  int64_t limit() const { return limit_; }
  // The sum of the sizes of the stored items.
  int64_t logged_size() const;

  // The size an item is accounted with: its in-memory footprint, truncated
  // to 32 bits.
  static int64_t ItemSize(const Loggable& item);

 protected:
  // Moves item into the store; the mutex is held. Timeline events do not
  // pass through here: they are kept in compact form (see TimelineRecord).
  virtual void Append(Loggable&& item);
  // May shrink the stored items; the mutex is held. Does nothing here. The
  // store it gets holds every item, timeline events included, in order.
  virtual void Compact(std::deque<Loggable>* store);

  std::deque<Loggable>& store() { return store_; }

 private:
  friend class TimelineBackendEvent;

  // A timeline event as TimelineBackendEvent logs it (one per frame): its
  // four numbers and the count of store_ items added before it. Kept this
  // way rather than as a Loggable of three heap messages, so that logging a
  // frame neither allocates nor frees; Snapshot and compaction turn the
  // records into the items they stand for.
  struct TimelineRecord {
    int64_t timestamp_ms;
    int64_t end_time_usec;
    int64_t duration_usec;
    int32_t type;
    uint32_t position;
  };

  // Stores item, accounted with size (its ItemSize), within the budget.
  void AddItem(Loggable&& item, int64_t size);
  // The same for a timeline event; size is the ItemSize of its item.
  void AddTimeline(const TimelineRecord& record, int64_t size);
  // Whether an item of size fits; tries a compaction first when it does not.
  // The mutex is held.
  bool MakeRoom(int64_t size);
  // The item a record stands for.
  static Loggable TimelineItem(const TimelineRecord& record);
  // Moves every timeline record into the store as its item, in order. The
  // mutex is held.
  void MergeTimeline();

  const bool enabled_;
  const int64_t limit_;
  int64_t compacted_size_ = 0;
  int64_t logged_size_ = 0;
  bool warned_ = false;
  mutable Mutex mu_;  // guards the sizes, warned_ and store_
  std::deque<Loggable> store_;
  // Timeline events not yet in store_, oldest first: timeline_size_ records
  // in blocks of kTimelineBlock, allocated as they fill and kept (a growing
  // array would copy them and fault its pages in again at every doubling).
  static constexpr size_t kTimelineBlock = 1024;
  const TimelineRecord& timeline(size_t i) const {
    return timeline_blocks_[i / kTimelineBlock][i % kTimelineBlock];
  }
  std::vector<std::unique_ptr<TimelineRecord[]>> timeline_blocks_;
  size_t timeline_size_ = 0;
};

// Times one step: Start when the step begins; the destructor (or Finish)
// logs a BackendRecognizerEventWrapper with the step's duration to the
// session's logger, when the manager has one.
class TimelineBackendEvent {
 public:
  using Type = speech::logs::timeline::BackendRecognizerEvent::Type;

  TimelineBackendEvent() = default;
  ~TimelineBackendEvent() { Finish(); }
  TimelineBackendEvent(const TimelineBackendEvent&) = delete;
  TimelineBackendEvent& operator=(const TimelineBackendEvent&) = delete;

  // object is the data object the step works on (a frame); its `timestamp`
  // (nanoseconds) becomes the event's end time.
  template <typename T>
  void Start(Type type, const T& object, const ResourceManager* manager) {
    StartAt(type, object.timestamp, manager);
  }
  // Starts the event for audio time time_nsec.
  void StartAt(Type type, int64_t time_nsec, const ResourceManager* manager);
  // Stops the timer and logs the event once; later calls do nothing.
  void Finish();

  const speech::logs::timeline::BackendRecognizerEvent& event() const {
    return event_;
  }

 private:
  Logger* logger_ = nullptr;
  speech::logs::timeline::BackendRecognizerEvent event_;
  int64_t start_time_ms_ = 0;
  int64_t timer_ = 0;  // minus the start reading while running
  bool started_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LOGS_LOGGER_H_
