/*
 * Checks the byte accounting, compaction, ordering and lookup of a session's log store, and the
 * scoped timer that feeds it. Budgets are derived from measured item sizes, so the cases don't
 * depend on the footprint the protobuf runtime gives a message. Warnings are read through a hook
 * on the Android log, which has to be installed before the first add. Timer cases publish the
 * logger as the "logger" resource, let the event's scope end or call Finish, and only then read
 * the result back through Snapshot.
 */
#include "speech/vesko3/logs/logger.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/logs/backend_recognizer_event_wrapper.pb.h"

namespace vesko {
namespace {

using speech::logs::timeline::BackendRecognizerEvent;
using testing::HasSubstr;

// Leaves `event` unset, so that has_event() can tell an added wrapper from a timeline event; the
// timestamp serves as the item's number.
BackendRecognizerEventWrapper Wrapper(int64_t ms) {
  BackendRecognizerEventWrapper w;
  w.set_timestamp_ms(ms);
  return w;
}

// The size Add accounts for Wrapper(ms) with tag.
int64_t SizeOf(int64_t ms, const std::string& tag) {
  // Built the way Logger::Add builds its item, with no tag extension for an empty tag: the
  // in-memory footprint depends on which submessages exist.
  Loggable item;
  *item.MutableExtension(BackendRecognizerEventWrapper::log_id) = Wrapper(ms);
  if (!tag.empty()) item.MutableExtension(LoggableTag::log_id)->set_tag(tag);
  return Logger::ItemSize(item);
}

// Captures the logger's warnings.
class LogCapture {
 public:
  // The hook holds `this` and appends without a lock, so a capture must stay in place and suits
  // only tests that log from one thread.
  LogCapture() {
    base_logging::SetAndroidLogHook(
        [this](int, const char*, const char* text) { lines_.push_back(text); });
  }
  // Removes the hook before lines_ is destroyed; a later warning would otherwise write through a
  // dangling pointer.
  ~LogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  // Counts matching lines, not occurrences: each comparison adds 0 or 1.
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// In each of these messages the byte total follows the prefix directly, so a test can append the
// expected number and match text and value together.
constexpr char kCompaction[] = "Out of logging space, attempting a compaction. Logged so far: ";
constexpr char kAfter[] = "After compaction: ";
constexpr char kExceeded[] = "Logger size exceeded, discarding loggable info. Logged so far: ";

TEST(LoggerTest, DisabledStoresAndLogsNothing) {
  LogCapture capture;
  Logger logger(0);
  EXPECT_FALSE(logger.enabled());
  // With the logger disabled, Add returns before it builds an item, so the budget check that could
  // warn is not reached.
  for (int i = 0; i < 3; ++i) logger.Add(Wrapper(i), "t");
  EXPECT_TRUE(logger.Snapshot().empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LoggerTest, UnlimitedKeepsEveryItemInOrderWithTags) {
  Logger logger(-1);
  // Even items get an empty tag and must come back without a LoggableTag extension, not with an
  // empty one.
  for (int i = 0; i < 100; ++i) logger.Add(Wrapper(i), i % 2 ? "odd" : "");
  std::deque<Loggable> items = logger.Snapshot();
  ASSERT_EQ(items.size(), 100u);
  int64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(items[i].GetExtension(BackendRecognizerEventWrapper::log_id).timestamp_ms(), i);
    EXPECT_EQ(items[i].HasExtension(LoggableTag::log_id), i % 2 == 1);
    if (i % 2) {
      EXPECT_EQ(items[i].GetExtension(LoggableTag::log_id).tag(), "odd");
    }
    // Summed item by item, because a tagged item holds one more submessage than an untagged one.
    total += SizeOf(i, i % 2 ? "odd" : "");
  }
  EXPECT_EQ(logger.logged_size(), total);
  // The logger keeps its items.
  EXPECT_EQ(logger.Snapshot().size(), 100u);
}

// Budgets are set relative to the measured item size s.
TEST(LoggerTest, BudgetCompactionAndSingleWarning) {
  const int64_t s = SizeOf(1, "");
  // Keeps the integer arithmetic of the cases meaningful: s * 16 / 10 must lie well above s + 1
  // and below 2 * s.
  ASSERT_GT(s, 20);
  struct Case {
    const char* name;
    int64_t limit;
    int adds;
    size_t stored;
    int compactions;  // "Out of logging space" lines (each with "After")
  };
  // With s = 100 the budgets are 160, 101 and 100. One stored item leaves 60 bytes in the first
  // and 1 in the second, too little for another 100. In the third, 0 + 100 already reaches the
  // limit, which counts as not fitting.
  const Case cases[] = {
      // Like 600 of 1000: every further item retries, the total stays s.
      {"roomy", s * 16 / 10, 4, 1, 3},
      // Like 950 of 1000: one attempt, then plain drops.
      {"tight", s + 1, 4, 1, 1},
      // An item that alone reaches the budget is never stored.
      {"too_big", s, 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new logger for each case, so that the counts and the one-time warning
    // start afresh.
    LogCapture capture;
    Logger logger(c.limit);
    for (int i = 0; i < c.adds; ++i) logger.Add(Wrapper(1), "");
    EXPECT_EQ(logger.Snapshot().size(), c.stored);
    EXPECT_EQ(capture.Count(kCompaction), c.compactions);
    EXPECT_EQ(capture.Count(kAfter), c.compactions);
    // Each case drops three items, yet the drop warning comes once per logger.
    EXPECT_EQ(capture.Count(kExceeded), 1);
    const std::string stored_size = std::to_string(c.stored * s);
    EXPECT_EQ(capture.Count(std::string(kExceeded) + stored_size + "  New message: " +
                            std::to_string(s) + "  Limit: " + std::to_string(c.limit)),
              1);
    // The base class's Compact frees nothing, so each attempt reports the size it started with: s,
    // or 0 when nothing was stored.
    EXPECT_EQ(capture.Count(std::string(kAfter) + stored_size), c.compactions);
    EXPECT_EQ(logger.logged_size(), static_cast<int64_t>(c.stored * s));
  }
}

TEST(LoggerTest, SmallItemStillFitsAfterLargeOneDropped) {
  const int64_t small = SizeOf(1, "");
  const int64_t large = SizeOf(1, std::string(4000, 'x'));
  ASSERT_GT(large, 2 * small);
  // The large item alone reaches this budget and is dropped, leaving the total at 0. The small one
  // needs less than half the budget and must still be accepted: one drop doesn't close the logger.
  Logger logger(large);
  logger.Add(Wrapper(1), std::string(4000, 'x'));
  logger.Add(Wrapper(2), "");
  std::deque<Loggable> items = logger.Snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].GetExtension(BackendRecognizerEventWrapper::log_id).timestamp_ms(), 2);
}

// A logger whose compaction drops everything but the last item.
class KeepLastLogger : public Logger {
 public:
  using Logger::Logger;

 protected:
  // Leaves an empty or one-item store as it is. It changes only the items and not the accounted
  // size, which the logger has to bring up to date afterwards.
  void Compact(std::deque<Loggable>* store) override {
    while (store->size() > 1) store->pop_front();
  }
};

TEST(LoggerTest, CompactionHookFreesSpace) {
  const int64_t s = SizeOf(1, "");
  LogCapture capture;
  // With s = 100 the limit is 250. Items 0 and 1 bring the total to 200; item 2 would make 300, so
  // a compaction leaves item 1 and item 2 then fits. Items 3 and 4 repeat this, which gives three
  // compactions, no drops, and items 3 and 4 at the end.
  KeepLastLogger logger(s * 25 / 10);
  for (int i = 0; i < 5; ++i) logger.Add(Wrapper(i), "");
  std::deque<Loggable> items = logger.Snapshot();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.back().GetExtension(BackendRecognizerEventWrapper::log_id).timestamp_ms(), 4);
  EXPECT_EQ(capture.Count(kExceeded), 0);
  EXPECT_EQ(capture.Count(kCompaction), 3);
}

TEST(LoggerTest, FromResourceManager) {
  EXPECT_EQ(Logger::FromResourceManager(nullptr), nullptr);
  ResourceManager manager;
  EXPECT_EQ(Logger::FromResourceManager(&manager), nullptr);

  ResourceManager wrong;
  // The right name with the wrong type: the lookup has to give null here instead of casting.
  wrong.StoreResource("logger", std::any(std::make_shared<const int>(3)));
  EXPECT_EQ(Logger::FromResourceManager(&wrong), nullptr);

  // The resource is a const shared_ptr<Logger> held by another shared_ptr. The constness applies
  // to the inner pointer, not to the logger, which streams can therefore still add to.
  auto logger = std::make_shared<Logger>(-1);
  manager.StoreResource(
      "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(logger)));
  EXPECT_EQ(Logger::FromResourceManager(&manager), logger.get());
  // Found through the parent, as the session's streams see the shared one.
  ResourceManager child;
  child.set_parent(&manager);
  EXPECT_EQ(Logger::FromResourceManager(&child), logger.get());
}

// Start reads only `timestamp`, in nanoseconds, so this is enough to take the place of a frame.
struct Timed {
  int64_t timestamp;
};

TEST(TimelineBackendEventTest, LogsOneWrapperWhenScopeEnds) {
  auto logger = std::make_shared<Logger>(-1);
  ResourceManager manager;
  manager.StoreResource(
      "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(logger)));
  {
    TimelineBackendEvent event;
    event.Start(BackendRecognizerEvent::DECODER, Timed{2500000}, &manager);
    // Nothing is stored while the timer runs; the item appears when the closing brace destroys the
    // event.
    EXPECT_TRUE(logger->Snapshot().empty());
  }
  std::deque<Loggable> items = logger->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  const auto& wrapper = items[0].GetExtension(BackendRecognizerEventWrapper::log_id);
  EXPECT_FALSE(items[0].HasExtension(LoggableTag::log_id));
  EXPECT_GT(wrapper.timestamp_ms(), 1500000000000);  // after 2017
  EXPECT_EQ(wrapper.event().type(), BackendRecognizerEvent::DECODER);
  // 2500000 ns / 1000 = 2500 microseconds.
  EXPECT_EQ(wrapper.event().end_time_usec(), 2500);
  // Zero is allowed, since so short a step can take less than a microsecond.
  EXPECT_GE(wrapper.event().duration_usec(), 0);

  // An explicit Finish logs once.
  TimelineBackendEvent event;
  // The count goes from 1 to 2 despite two Finish calls; the destructor makes a third at the end
  // of the test.
  event.StartAt(BackendRecognizerEvent::RESULT, 0, &manager);
  event.Finish();
  event.Finish();
  EXPECT_EQ(logger->Snapshot().size(), 2u);
}

// Timeline items are accounted with the size of the stored item, the same
// as an item built by copying the wrapper, and count against the budget.
TEST(TimelineBackendEventTest, AccountsStoredItemSizeAgainstBudget) {
  struct Case {
    BackendRecognizerEvent::Type type;
    int64_t time_nsec;
  };
  // Zero, ordinary, very large and negative times: the size passed along with the compact record
  // must match the finished item for all of them.
  const Case cases[] = {{BackendRecognizerEvent::FRAME_ARRIVED, 0},
                        {BackendRecognizerEvent::DECODER, 10000000},
                        {BackendRecognizerEvent::RESULT, int64_t{1} << 62},
                        {BackendRecognizerEvent::LSTM_INFERENCE, -1}};
  auto logger = std::make_shared<Logger>(-1);
  ResourceManager manager;
  manager.StoreResource(
      "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(logger)));
  for (const Case& c : cases) {
    TimelineBackendEvent event;
    event.StartAt(c.type, c.time_nsec, &manager);
  }
  std::deque<Loggable> items = logger->Snapshot();
  ASSERT_EQ(items.size(), std::size(cases));
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& wrapper = items[i].GetExtension(BackendRecognizerEventWrapper::log_id);
    EXPECT_EQ(wrapper.event().type(), cases[i].type);
    // Presence is checked apart from the value, because a duration of 0 must still be set.
    EXPECT_TRUE(wrapper.event().has_duration_usec());
    // Add stores a copy made by CopyFrom, so equal sizes mean that both ways of logging charge the
    // budget alike.
    Loggable copied;
    copied.MutableExtension(BackendRecognizerEventWrapper::log_id)->CopyFrom(wrapper);
    EXPECT_EQ(Logger::ItemSize(items[i]), Logger::ItemSize(copied));
    total += Logger::ItemSize(items[i]);
  }
  EXPECT_EQ(logger->logged_size(), total);

  // A budget just above three items stores three; the rest is dropped with
  // one warning.
  const int64_t s = Logger::ItemSize(items[0]);
  LogCapture capture;
  // With s = 100 the limit is 301: the third item brings the total to 300, which is still below
  // it, and a fourth would make 400. At exactly 3 * s the third would be dropped.
  auto bounded = std::make_shared<Logger>(3 * s + 1);
  ResourceManager bounded_manager;
  bounded_manager.StoreResource(
      "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(bounded)));
  for (int i = 0; i < 5; ++i) {
    TimelineBackendEvent event;
    event.StartAt(BackendRecognizerEvent::FRAME_ARRIVED, i, &bounded_manager);
  }
  EXPECT_EQ(bounded->Snapshot().size(), 3u);
  EXPECT_EQ(bounded->logged_size(), 3 * s);
  EXPECT_EQ(capture.Count(kExceeded), 1);
}

TEST(TimelineBackendEventTest, WithoutLoggerLogsNothing) {
  LogCapture capture;
  ResourceManager manager;
  {
    TimelineBackendEvent event;
    event.Start(BackendRecognizerEvent::RESULT, Timed{1000}, &manager);
  }
  {
    TimelineBackendEvent event;
    event.Start(BackendRecognizerEvent::RESULT, Timed{1000}, nullptr);
  }
  // Its destructor still calls Finish when the test ends, with no logger and nothing started.
  TimelineBackendEvent never_started;
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LoggerTest, ConcurrentAddsAndSnapshots) {
  Logger logger(-1);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t adds the values from t * 200 to t * 200 + 199, so dividing by 200 gives the
        // thread back: 437 is item 37 of thread 2.
        logger.Add(Wrapper(t * kPerThread + i), "");
        // Copies the store while other threads append; the result is dropped because only the
        // overlap matters.
        if (i % 50 == 0) (void)logger.Snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::deque<Loggable> items = logger.Snapshot();
  ASSERT_EQ(items.size(), static_cast<size_t>(kThreads * kPerThread));
  // Each thread's items keep their order.
  std::vector<int64_t> last(kThreads, -1);
  for (const auto& item : items) {
    int64_t v = item.GetExtension(BackendRecognizerEventWrapper::log_id).timestamp_ms();
    // `last` starts at -1 so that value 0, the first of thread 0, passes as well.
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

// Timeline events kept in their compact form come out of Snapshot in the
// order of addition among the other items, and a compaction hook sees them
// as items in that order too.
TEST(TimelineBackendEventTest, KeepsOrderAmongOtherItemsAndThroughCompaction) {
  auto logger = std::make_shared<Logger>(-1);
  ResourceManager manager;
  manager.StoreResource(
      "logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(logger)));
  // "T<n>" is a timeline event for n ms of audio, "A<n>" an added wrapper
  // with timestamp n: two events first, runs of both, and events last.
  const std::vector<std::string> order = {"T1", "T2", "A3", "T4", "A5", "A6",
                                          "T7", "T8", "A9", "T10", "T11"};
  auto add = [&](Logger* into, const ResourceManager* where, const std::string& what) {
    // The digits after the letter are the item's number.
    const int64_t n = std::stoll(what.substr(1));
    if (what[0] == 'A') {
      into->Add(Wrapper(n), "");
    } else {
      TimelineBackendEvent event;
      event.StartAt(BackendRecognizerEvent::FRAME_ARRIVED, n * 1000000, where);
    }
  };
  // The name an item was added under.
  auto name = [](const Loggable& item) {
    // Undoes the naming: "T7" starts as 7000000 ns, is stored as 7000 microseconds and is divided
    // by 1000 to give 7 again.
    const auto& wrapper = item.GetExtension(BackendRecognizerEventWrapper::log_id);
    return wrapper.has_event() ? "T" + std::to_string(wrapper.event().end_time_usec() / 1000)
                               : "A" + std::to_string(wrapper.timestamp_ms());
  };
  for (const std::string& what : order) add(logger.get(), &manager, what);
  std::vector<std::string> names;
  for (const Loggable& item : logger->Snapshot()) names.push_back(name(item));
  EXPECT_EQ(names, order);

  // Enough events to fill several blocks of records, with an item among
  // them now and then.
  auto many = std::make_shared<Logger>(-1);
  ResourceManager many_manager;
  many_manager.StoreResource("logger",
                             std::any(std::make_shared<const std::shared_ptr<Logger>>(many)));
  std::vector<std::string> long_order;
  // Multiples of 700 give four added items, which leaves 2996 timeline records: two full blocks of
  // 1024 and part of a third.
  for (int i = 1; i <= 3000; ++i) long_order.push_back(i % 700 == 0 ? "A" + std::to_string(i)
                                                                      : "T" + std::to_string(i));
  for (const std::string& what : long_order) add(many.get(), &many_manager, what);
  names.clear();
  for (const Loggable& item : many->Snapshot()) names.push_back(name(item));
  EXPECT_EQ(names, long_order);

  // The compaction keeps the newest item; everything before it, events
  // included, was in the store it got.
  const int64_t s = SizeOf(1, "");
  // A timeline item also holds an event message and so is larger than s. The checks below
  // therefore don't predict how many items survive, only that they are the newest.
  auto keep_last = std::make_shared<KeepLastLogger>(s * 45 / 10);
  ResourceManager keep_manager;
  // Published under the base pointer type that the lookup asks for; Compact still reaches the
  // override because it is virtual.
  keep_manager.StoreResource("logger", std::any(std::make_shared<const std::shared_ptr<Logger>>(
                                           std::shared_ptr<Logger>(keep_last))));
  LogCapture capture;
  for (const std::string& what : order) add(keep_last.get(), &keep_manager, what);
  names.clear();
  for (const Loggable& item : keep_last->Snapshot()) names.push_back(name(item));
  EXPECT_GT(capture.Count(kCompaction), 0);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "T11");
  // Whatever survived is a tail of the order.
  EXPECT_TRUE(std::equal(names.rbegin(), names.rend(), order.rbegin()));
  int64_t total = 0;
  // Recomputed from the survivors: the account must follow both what compaction removed and the
  // records it turned into items.
  for (const Loggable& item : keep_last->Snapshot()) total += Logger::ItemSize(item);
  EXPECT_EQ(keep_last->logged_size(), total);
}

}  // namespace
}  // namespace vesko
