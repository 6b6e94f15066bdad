/*
 * Exercises CircularBuffer through its public calls: order after wrapping, release of elements,
 * and the fatal checks. Shared pointer use counts show whether slots still hold old values.
 */
#include "util/brix/circularbuffer.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace brix {
namespace {

std::vector<int> Contents(const CircularBuffer<int>& ring) {
  std::vector<int> out;
  for (int k = 0; k < ring.size(); ++k) out.push_back(ring[k]);
  return out;
}

TEST(CircularBufferTest, FullRingOverwritesFrontAndWraps) {
  CircularBuffer<int> ring(3);
  ring.push_back(1);
  ring.push_back(2);
  EXPECT_EQ(Contents(ring), (std::vector<int>{1, 2}));
  EXPECT_FALSE(ring.full());
  ring.push_back(3);
  ring.push_back(4);  // overwrites 1
  ring.push_back(5);  // overwrites 2
  // The slots now hold 4, 5, 3 with the front at slot 2, so reading in order has to wrap.
  EXPECT_TRUE(ring.full());
  EXPECT_EQ(Contents(ring), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(ring.front(), 3);
  EXPECT_EQ(ring.back(), 5);

  EXPECT_EQ(ring.pop_front(), 3);
  // The pop moved the front to slot 0, so 6 goes to slot (0 + 2) % 3 = 2.
  ring.push_back(6);
  ring.push_back(7);  // full again, overwrites 4
  EXPECT_EQ(Contents(ring), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(ring.pop_front(), 5);
  EXPECT_EQ(ring.pop_front(), 6);
  EXPECT_EQ(ring.pop_front(), 7);
  EXPECT_TRUE(ring.empty());
}

TEST(CircularBufferTest, ClearReleasesElementsAndKeepsCapacity) {
  auto held = std::make_shared<int>(1);
  CircularBuffer<std::shared_ptr<int>> ring(2);
  ring.push_back(held);
  ring.push_back(held);
  ring.push_back(held);
  // Two slots plus held itself; the third push replaced a copy.
  EXPECT_EQ(held.use_count(), 3);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 2);
  ring.clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ring.size(), 0);
  EXPECT_EQ(ring.capacity(), 2);
  ring.push_back(std::make_shared<int>(2));
  EXPECT_EQ(*ring.front(), 2);
}

TEST(CircularBufferDeathTest, PopOfEmptyRingIsFatal) {
  CircularBuffer<int> ring(2);
  EXPECT_DEATH(ring.pop_front(), "size_ > 0");
  // With capacity 0 the ring counts as full, so the capacity check must fire before any slot is
  // touched.
  CircularBuffer<int> none;
  EXPECT_DEATH(none.push_back(1), "capacity_ > 0");
}

}  // namespace
}  // namespace brix
