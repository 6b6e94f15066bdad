/*
 * Checks that blocks are aligned, writable over their full size and releasable, and that invalid
 * alignments give null.
 */
#include "speech/portable/core/aligned_alloc.h"

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace {

TEST(AlignedAllocTest, BlocksAreAlignedAndUsable) {
  for (size_t alignment : {1, 2, 8, 16, 64, 4096}) {
    for (size_t size : {1, 15, 100, 5000}) {
      void* block = AlignedAlloc(alignment, size);
      ASSERT_NE(block, nullptr) << alignment << " " << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
      std::memset(block, 0xAB, size);
      AlignedFree(block);
    }
  }
  AlignedFree(nullptr);
}

TEST(AlignedAllocTest, AlignmentMustBeAPowerOfTwo) {
  EXPECT_EQ(AlignedAlloc(0, 16), nullptr);
  // 24 is a multiple of 8 but has two bits set, so 24 & 23 is 16, not 0.
  EXPECT_EQ(AlignedAlloc(24, 16), nullptr);
}

}  // namespace
