/*
 * Exercises the queue stream within one thread and across threads: ordered delivery, the end
 * state, wake-ups, several producers and the fatal check on a late Add. The objects are String
 * values that Text wraps and TextOf unwraps for comparison. The first test creates the stream
 * through the registry, so it also covers the class registration; the others construct it
 * directly.
 */
#include "speech/vesko3/pipeline/data_queue_stream.h"

#include <memory>
#include <string>
#include <thread>

#include "base/notification.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

ObjectPtr Text(const std::string& text) { return std::make_shared<String>(text); }

std::string TextOf(const ObjectPtr& object) {
  // The cast gives null for a null object or another type, so a mismatch appears as the marker
  // text in a failed comparison.
  auto s = std::dynamic_pointer_cast<const String>(object);
  return s ? s->value : "<not a string>";
}

TEST(DataQueueStreamTest, DeliversInOrderThenEndsForGood) {
  Object* created = ObjectRegistry::Instance::get()->Create("DataQueueStream");
  std::unique_ptr<DataQueueStream> queue(dynamic_cast<DataQueueStream*>(created));
  ASSERT_NE(queue, nullptr);
  queue->Add(Text("a"));
  queue->Add(Text("b"));
  queue->Add(Text("c"));
  EXPECT_FALSE(queue->Close().IsError());
  for (const char* expected : {"a", "b", "c"}) {
    ObjectPtr object;
    ASSERT_FALSE(queue->Read(&object).IsError());
    EXPECT_EQ(TextOf(object), expected);
  }
  // The second pass shows that the end is lasting: returning END_OF_STREAM once does not reset it.
  for (int i = 0; i < 2; ++i) {
    ObjectPtr object;
    EXPECT_TRUE(queue->Read(&object).Is(END_OF_STREAM));
  }
}

// A reader blocked on the empty queue is released by Add or by Close from
// another thread.
TEST(DataQueueStreamTest, BlockedReaderIsReleasedByAddAndClose) {
  DataQueueStream queue;
  base::Notification started;
  std::string first;
  Res second;
  std::thread reader([&] {
    started.Notify();
    ObjectPtr object;
    if (!queue.Read(&object).IsError()) first = TextOf(object);
    second = queue.Read(&object);
  });
  // This only shows that the thread has started, not that it already blocks in Read. The
  // expectations hold either way, because x is queued before Close.
  started.WaitForNotification();
  queue.Add(Text("x"));
  queue.Close();
  reader.join();
  EXPECT_EQ(first, "x");
  EXPECT_TRUE(second.Is(END_OF_STREAM));
}

TEST(DataQueueStreamTest, ManyProducersOneReader) {
  DataQueueStream queue;
  constexpr int kPerProducer = 200;
  std::thread producers[3];
  for (auto& producer : producers) {
    producer = std::thread([&] {
      for (int i = 0; i < kPerProducer; ++i) queue.Add(Text("p"));
    });
  }
  int read = 0;
  // Reads overlap with the producers and may block; 3 * 200 = 600 reads take exactly what is
  // added.
  for (; read < 3 * kPerProducer; ++read) {
    ObjectPtr object;
    ASSERT_FALSE(queue.Read(&object).IsError());
  }
  for (auto& producer : producers) producer.join();
  // Close has to come after every Add, since a later one would be fatal.
  queue.Close();
  ObjectPtr object;
  EXPECT_TRUE(queue.Read(&object).Is(END_OF_STREAM));
}

TEST(DataQueueStreamDeathTest, AddAfterCloseStops) {
  DataQueueStream queue;
  queue.Close();
  EXPECT_DEATH(queue.Add(Text("late")),
               "Check failed: !end_of_stream_ Cannot add data after end of "
               "stream declared.");
}

}  // namespace
}  // namespace vesko
