// The lowest layer: arena allocator, malloc hooks, malloc extension, spin
// lock, raw logging, system information and time conversion.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "camtrack/base/low_level_alloc.h"
#include "camtrack/base/malloc_extension.h"
#include "camtrack/base/malloc_hook.h"
#include "camtrack/base/raw_logging.h"
#include "camtrack/base/spinlock.h"
#include "camtrack/base/sysinfo.h"
#include "gtest/gtest.h"

namespace camtrack {
namespace {

// No two free blocks touch, and the list is ordered by address.
void ExpectNoAdjacentFreeBlocks(LowLevelAlloc::Arena* arena) {
  // Works on one snapshot of the list, so an arena with no free block or just one passes without a
  // comparison.
  const auto blocks = LowLevelAlloc::FreeBlocksForTest(arena);
  for (size_t i = 1; i < blocks.size(); ++i) {
    // Strictly less: equality would mean that one block ends where the next begins, a pair that
    // the merge in Free should have joined. A failed ASSERT here leaves only this helper, so the
    // calling test runs on.
    ASSERT_LT(blocks[i - 1].first + blocks[i - 1].second, blocks[i].first)
        << "free blocks " << i - 1 << " and " << i << " touch or overlap";
  }
}

// A size of 0 gives null in both the hooked and the unhooked arena, so the result can be passed
// straight back to Free.
TEST(LowLevelAllocTest, ZeroBytesIsNullAndNullFreeIsIgnored) {
  EXPECT_EQ(LowLevelAlloc::Alloc(0), nullptr);
  EXPECT_EQ(LowLevelAlloc::AllocWithArena(0, LowLevelAlloc::UnhookedArena()),
            nullptr);
  LowLevelAlloc::Free(nullptr);
}

// Allocates and frees in random order and checks the free list after each free. The fixed seed
// makes the sequence of sizes repeatable, so a failure can be reproduced.
TEST(LowLevelAllocTest, RandomOrdersMergeEveryNeighbour) {
  LowLevelAlloc::Arena* arenas[] = {LowLevelAlloc::UnhookedArena(),
                                    LowLevelAlloc::UnhookedAsyncSigSafeArena()};
  std::mt19937 rng(12345);
  for (LowLevelAlloc::Arena* arena : arenas) {
    // The arenas are shared by the whole process and may already hold live blocks, so the final
    // count is compared with this one and not with 0.
    const int32_t base_count = LowLevelAlloc::AllocationCountForTest(arena);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::pair<unsigned char*, size_t>> live;
      for (int i = 0; i < 200; ++i) {
        // Even rounds draw sizes of 1 to 300 bytes, odd rounds 1 to 70000, so both many small
        // blocks and blocks larger than several pages get split and merged.
        const size_t size = 1 + rng() % (round % 2 == 0 ? 300 : 70000);
        auto* p = static_cast<unsigned char*>(LowLevelAlloc::AllocWithArena(size, arena));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // Fills the whole block with its index. The index stays below 200, so it fits a byte and
        // each block of a round has its own pattern.
        std::fill(p, p + size, static_cast<unsigned char>(i));
        live.emplace_back(p, size);
        // Free a random live block now and then.
        if (rng() % 3 == 0) {
          // The list cannot be empty here, because a block was added just above, so the modulus is
          // at least 1.
          const size_t k = rng() % live.size();
          LowLevelAlloc::Free(live[k].first);
          live.erase(live.begin() + k);
          ExpectNoAdjacentFreeBlocks(arena);
        }
      }
      // Blocks were not overwritten by each other.
      for (size_t k = 0; k < live.size(); ++k) {
        // The first byte stands for the pattern, since after the erasures k no longer equals the
        // index the block was filled with.
        const unsigned char v = live[k].first[0];
        ASSERT_TRUE(std::all_of(live[k].first, live[k].first + live[k].second,
                                [v](unsigned char c) { return c == v; }));
      }
      // Freeing in shuffled order makes blocks meet free neighbours before them, after them, on
      // both sides or on neither.
      std::shuffle(live.begin(), live.end(), rng);
      for (auto& [p, size] : live) {
        LowLevelAlloc::Free(p);
        ExpectNoAdjacentFreeBlocks(arena);
      }
    }
    // All blocks of all rounds have been freed by now, so a difference means that an allocation or
    // a free was miscounted.
    EXPECT_EQ(LowLevelAlloc::AllocationCountForTest(arena), base_count);
  }
}

TEST(LowLevelAllocTest, LargeRequestGetsItsOwnRegion) {
  LowLevelAlloc::Arena* arena = LowLevelAlloc::UnhookedArena();
  void* p = LowLevelAlloc::AllocWithArena(1 << 20, arena);
  ASSERT_NE(p, nullptr);
  // Writes the last of the 1048576 bytes, which would fault if the mapping were shorter than the
  // request.
  static_cast<char*>(p)[(1 << 20) - 1] = 1;
  LowLevelAlloc::Free(p);
  ExpectNoAdjacentFreeBlocks(arena);
}

TEST(LowLevelAllocDeathTest, BrokenBlocksAndArenasAreRawFatal) {
  // The threadsafe style runs the binary anew for each death test, so the damage done to an arena
  // stays in the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends: the two lines must be the whole of stderr. The source
  // line number is left open so that edits to the allocator do not break the test.
  EXPECT_DEATH(
      {
        auto* p = static_cast<uintptr_t*>(
            LowLevelAlloc::AllocWithArena(16, LowLevelAlloc::UnhookedArena()));
        p[-3] ^= 1;  // the magic word of the header
        LowLevelAlloc::Free(p);
      },
      "^F/native: low_level_alloc:[0-9]+ Check f->header\\.magic == "
      "Magic\\(kMagicAllocated, &f->header\\) failed: bad magic number in Free\\(\\)\n"
      "F/native: terminating\\.\n$");
  EXPECT_DEATH(LowLevelAlloc::AllocWithArena(8, nullptr),
               "Check arena != nullptr failed: must pass a valid arena");
  // The size is only 8 below SIZE_MAX, so adding the block header would wrap round to a small
  // number. The request must die instead of returning a tiny block.
  EXPECT_DEATH(LowLevelAlloc::AllocWithArena(SIZE_MAX - 8,
                                             LowLevelAlloc::UnhookedArena()),
               "Check .* failed: LowLevelAlloc arithmetic overflow");
  EXPECT_DEATH(
      {
        void* p = LowLevelAlloc::AllocWithArena(16, LowLevelAlloc::UnhookedArena());
        LowLevelAlloc::Free(p);
        LowLevelAlloc::Free(p);  // its header now carries the free magic
      },
      "bad magic number in Free\\(\\)");
}

// Hooks that count what they see.
int g_new_calls = 0;
// The counters are shared by the hook tests, so each test sets those it compares back to 0 after
// adding its hooks.
int g_delete_calls = 0;
size_t g_last_new_size = 0;
int g_premmap_calls = 0;
int g_mmap_calls = 0;
int g_munmap_calls = 0;
void CountNew(const void*, size_t size) { ++g_new_calls; g_last_new_size = size; }
void CountDelete(const void*) { ++g_delete_calls; }
void CountPreMmap(const void*, size_t, int, int, int, off_t) { ++g_premmap_calls; }
void CountMmap(const void* result, const void*, size_t, int, int, int, off_t) {
  // MMap runs its hooks for failed mappings too, so failures have to be filtered out here.
  if (result != MAP_FAILED) ++g_mmap_calls;
}
void CountMunmap(const void*, size_t) { ++g_munmap_calls; }
// A second function with its own address: removal finds a hook by address, so the list test needs
// two that differ.
void OtherNew(const void*, size_t) {}
// Returning true tells MUnmap that the call has been dealt with, so it returns the -1 set here and
// makes no system call.
bool RefuseUnmap(const void*, size_t, int* result) {
  *result = -1;
  return true;
}

TEST(MallocHookTest, DefaultArenaReportsAllocationsAndFrees) {
  ASSERT_TRUE(MallocHook::AddNewHook(&CountNew));
  ASSERT_TRUE(MallocHook::AddDeleteHook(&CountDelete));
  g_new_calls = g_delete_calls = 0;
  void* p = LowLevelAlloc::Alloc(40);
  // If the initial hook is still listed it runs on this event as well, but it counts nothing, so
  // the result is 1 either way.
  EXPECT_EQ(g_new_calls, 1);
  // The hook receives the 40 bytes asked for, not the rounded block size with its header.
  EXPECT_EQ(g_last_new_size, 40u);
  LowLevelAlloc::Free(p);
  EXPECT_EQ(g_delete_calls, 1);
  // The unhooked arena calls none.
  p = LowLevelAlloc::AllocWithArena(40, LowLevelAlloc::UnhookedArena());
  LowLevelAlloc::Free(p);
  EXPECT_EQ(g_new_calls, 1);
  EXPECT_EQ(g_delete_calls, 1);
  EXPECT_TRUE(MallocHook::RemoveNewHook(&CountNew));
  EXPECT_TRUE(MallocHook::RemoveDeleteHook(&CountDelete));
  // The slot was cleared two lines above, so a second removal finds no match and reports false.
  EXPECT_FALSE(MallocHook::RemoveNewHook(&CountNew));
}

TEST(MallocHookTest, ListsShrinkPastTrailingEmptySlotsAndHoldSeven) {
  // The initial new hook may still hold the first slot: let it go first.
  MallocHook::InvokeNewHook(nullptr, 0);
  // Hooks that others have registered may remain, so lengths below are measured from this one.
  const int start = MallocHook::NewHookListLengthForTest();
  ASSERT_TRUE(MallocHook::AddNewHook(&CountNew));
  ASSERT_TRUE(MallocHook::AddNewHook(&OtherNew));
  EXPECT_EQ(MallocHook::NewHookListLengthForTest(), start + 2);
  EXPECT_TRUE(MallocHook::RemoveNewHook(&CountNew));
  EXPECT_EQ(MallocHook::NewHookListLengthForTest(), start + 2);  // a hole
  // Clearing the last slot also drops the hole before it. With start at 0 the slots are empty and
  // OtherNew with length 2, and the length falls from 2 to 0 in one step.
  EXPECT_TRUE(MallocHook::RemoveNewHook(&OtherNew));
  EXPECT_EQ(MallocHook::NewHookListLengthForTest(), start);
  EXPECT_FALSE(MallocHook::AddNewHook(nullptr));

  // The same function is added again and again: duplicates are accepted and each takes a slot,
  // until all seven are in use.
  int added = 0;
  while (MallocHook::AddNewHook(&OtherNew)) ++added;
  EXPECT_EQ(added, 7 - start);
  // Each removal clears just one copy, so it takes as many removals as there were additions.
  for (int i = 0; i < added; ++i) EXPECT_TRUE(MallocHook::RemoveNewHook(&OtherNew));
  EXPECT_EQ(MallocHook::NewHookListLengthForTest(), start);
}

TEST(MallocHookTest, MappingWrappersCallHooksAndReplacements) {
  ASSERT_TRUE(MallocHook::AddPreMmapHook(&CountPreMmap));
  ASSERT_TRUE(MallocHook::AddMmapHook(&CountMmap));
  ASSERT_TRUE(MallocHook::AddMunmapHook(&CountMunmap));
  g_premmap_calls = g_mmap_calls = g_munmap_calls = 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = MallocHook::MMap(nullptr, page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(g_premmap_calls, 1);
  EXPECT_EQ(g_mmap_calls, 1);

  ASSERT_TRUE(MallocHook::SetMunmapReplacement(&RefuseUnmap));
  EXPECT_FALSE(MallocHook::SetMunmapReplacement(&RefuseUnmap));  // holds one
  EXPECT_EQ(MallocHook::MUnmap(p, page), -1);
  // This write would fault if the refused call had unmapped the page after all.
  static_cast<char*>(p)[0] = 1;  // still mapped
  EXPECT_TRUE(MallocHook::RemoveMunmapReplacement(&RefuseUnmap));
  EXPECT_EQ(MallocHook::MUnmap(p, page), 0);
  // The munmap hooks run before the replacement is asked, so the refused call is counted as well
  // as the real one.
  EXPECT_EQ(g_munmap_calls, 2);

  void* q = MallocHook::UnhookedMMap(nullptr, page, PROT_READ,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(q, MAP_FAILED);
  EXPECT_EQ(MallocHook::UnhookedMUnmap(q, page), 0);
  // The counters have not moved since the hooked calls, which shows that the unhooked pair
  // bypasses the hooks.
  EXPECT_EQ(g_premmap_calls, 1);
  EXPECT_EQ(g_munmap_calls, 2);
  EXPECT_TRUE(MallocHook::RemovePreMmapHook(&CountPreMmap));
  EXPECT_TRUE(MallocHook::RemoveMmapHook(&CountMmap));
  EXPECT_TRUE(MallocHook::RemoveMunmapHook(&CountMunmap));
}

TEST(MallocExtensionTest, DefaultObjectKnowsNothing) {
  MallocExtension* ext = MallocExtension::instance();
  ASSERT_EQ(ext, MallocExtension::instance());
  EXPECT_TRUE(ext->VerifyAllMemory());
  EXPECT_TRUE(ext->VerifyMallocMemory(nullptr));
  // A value other than 0, to show that a failed property query leaves its output alone.
  size_t value = 5;
  EXPECT_FALSE(ext->GetNumericProperty("generic.current_allocated_bytes", &value));
  EXPECT_EQ(value, 5u);
  int blocks = 1;
  size_t total = 1;
  int histogram[MallocExtension::kMallocHistogramSize];
  EXPECT_FALSE(ext->MallocMemoryStats(&blocks, &total, histogram));
  // Starts non-empty so that the check below proves that GetStats wrote the terminator.
  char stats[8] = "x";
  ext->GetStats(stats, sizeof(stats));
  EXPECT_STREQ(stats, "");
  std::string heap, growth, frag;
  ext->GetHeapSample(&heap);
  ext->GetHeapGrowthStacks(&growth);
  ext->GetFragmentationProfile(&frag);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(heap.rfind("heapz", 0), 0u);
  EXPECT_EQ(growth.rfind("growthz", 0), 0u);
  EXPECT_EQ(frag.rfind("fragmentationz", 0), 0u);
}

TEST(SpinLockTest, ExcludesAndKeepsTheCooperativeFlag) {
  SpinLock lock;
  EXPECT_EQ(lock.word_for_test(), 0u);
  EXPECT_TRUE(lock.TryLock());
  // The lock is not reentrant: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_EQ(lock.word_for_test(), 0u);

  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SpinLockHolder h(&lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 20000 steps. The counter is a plain integer, so two holders at once could lose
  // an increment and end below 80000.
  EXPECT_EQ(counter, 80000);
  // After contention only the held bit is checked, whereas the uncontended case above expects the
  // whole word to be 0.
  EXPECT_EQ(lock.word_for_test() & SpinLock::kHeld, 0u);
  // With a single CPU the holder cannot make progress while another thread spins, so the count is
  // 0 there.
  EXPECT_EQ(SpinLock::SpinCount(), NumCPUs() > 1 ? 1000 : 0);
}

TEST(SpinLockTest, WaitEncoding) {
  EXPECT_EQ(SpinLock::EncodeWaitCycles(0), 0u);
  EXPECT_EQ(SpinLock::EncodeWaitCycles(127), 0u);
  // Waits count in units of 128 cycles, placed above the low three bits: 384 is 3 units, and 3 * 8
  // = 24. One unit would give 8, which is taken by the mark, so it is raised to 16.
  EXPECT_EQ(SpinLock::EncodeWaitCycles(128), 16u);  // 8 is the sleeper mark
  EXPECT_EQ(SpinLock::EncodeWaitCycles(256), 16u);
  EXPECT_EQ(SpinLock::EncodeWaitCycles(384), 24u);
  // Even the longest wait must leave the low three bits clear.
  EXPECT_EQ(SpinLock::EncodeWaitCycles(INT64_MAX) & 7u, 0u);
}

TEST(RawLoggingTest, OnlyFatalIsWrittenCutAt1023Bytes) {
  testing::internal::CaptureStderr();
  RAW_LOG(INFO, "info %d", 1);
  RAW_LOG(WARNING, "warning");
  RAW_LOG(ERROR, "error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RAW_LOG(FATAL, "mmap error: %d", 12),
               "^F/native: low_level_test:[0-9]+ mmap error: 12\nF/native: terminating\\.\n$");
  EXPECT_DEATH(RAW_CHECK(1 == 2, "explained"),
               "^F/native: low_level_test:[0-9]+ Check 1 == 2 failed: explained\n");
  // Far longer than the limit. The pattern still asks for the newline and the terminating line, so
  // cutting the text must not swallow them.
  const std::string long_text(3000, 'z');
  EXPECT_DEATH(RAW_LOG(FATAL, "%s", long_text.c_str()),
               "^F/native: low_level_test:[0-9]+ z+\nF/native: terminating\\.\n$");
}

TEST(RawLoggingTest, ErrnoTextKeepsErrno) {
  // An arbitrary value that must survive, since looking up an error text may itself set errno.
  errno = 77;
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errno, 77);
  EXPECT_EQ(ErrnoText(123456).find("123456") != std::string::npos, true);
}

TEST(SysInfoTest, SysfsNumberRule) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // A number must be all digits up to the end or the first newline, so a sign, a space or a unit
  // spoils it. Eighteen nines still fit in int64_t.
  const Case cases[] = {
      {"2400000", true, 2400000},    {"2400000\n", true, 2400000},
      {"2400000\nmore", true, 2400000}, {"", false, 0},
      {"\n", false, 0},              {"24 00", false, 0},
      {"-5", false, 0},              {"12kHz", false, 0},
      {std::string(18, '9'), true, 999999999999999999},
  };
  for (const Case& c : cases) {
    int64_t value = -1;
    EXPECT_EQ(ParseSysfsNumber(c.text.data(), c.text.size(), &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // Only the first 1023 bytes count: 1023 digits and then a letter is a
  // number (too large here), but a letter within them is not.
  const std::string digits = std::string(1022, '0') + "7" + "x";
  int64_t value = 0;
  EXPECT_TRUE(ParseSysfsNumber(digits.data(), digits.size(), &value));
  EXPECT_EQ(value, 7);
}

TEST(SysInfoTest, FrequencyFromFilesInKhz) {
  const std::string dir = testing::TempDir();
  const std::string good = dir + "camtrack_freq_good";
  const std::string bad = dir + "camtrack_freq_bad";
  std::ofstream(good) << "1800000\n";
  std::ofstream(bad) << "fast\n";
  const std::string missing = dir + "camtrack_freq_missing";
  // The files hold kHz and the result is in Hz: 1800000 * 1000 = 1.8e9. The first file that parses
  // wins, and 1.0 is the answer when neither does.
  EXPECT_EQ(CpuFrequencyFromFiles(good.c_str(), bad.c_str()), 1.8e9);
  EXPECT_EQ(CpuFrequencyFromFiles(bad.c_str(), good.c_str()), 1.8e9);
  EXPECT_EQ(CpuFrequencyFromFiles(missing.c_str(), bad.c_str()), 1.0);
  EXPECT_EQ(CpuFrequencyFromFiles(missing.c_str(), missing.c_str()), 1.0);
  std::remove(good.c_str());
  std::remove(bad.c_str());
  EXPECT_GE(NumCPUs(), 1);
  EXPECT_GT(CpuFrequency(), 0.0);
}

TEST(SysInfoTest, FrameTimesInMilliseconds) {
  // 5 s plus one quarter-nanosecond short of a millisecond.
  const absl::Time almost = absl::UnixEpoch() + absl::Seconds(5) +
                            absl::Milliseconds(1) - absl::Nanoseconds(0.25);
  // Guards the test itself: the quarter nanosecond must be representable, or the next check would
  // prove nothing.
  ASSERT_LT(almost, absl::FromUnixMillis(5001));
  EXPECT_EQ(FrameTimeToMillis(almost), 5000);
  EXPECT_EQ(FrameTimeToMillis(absl::FromUnixMillis(5001)), 5001);
  // The conversion floors towards the past, so one nanosecond before the epoch is -1; truncation
  // towards zero would give 0.
  EXPECT_EQ(FrameTimeToMillis(absl::UnixEpoch() - absl::Nanoseconds(1)), -1);
  EXPECT_EQ(FrameTimeToMillis(absl::InfinitePast()), INT64_MIN);
  EXPECT_EQ(FrameTimeToMillis(absl::InfiniteFuture()), INT64_MAX);
  // Past 2^53 seconds the conversion still floors exactly.
  const absl::Time far = absl::FromUnixSeconds(int64_t{1} << 53) +
                         absl::Microseconds(1500);
  EXPECT_EQ(FrameTimeToMillis(far), (int64_t{1} << 53) * 1000 + 1);
  EXPECT_EQ(FrameTimeToMillis(absl::FromUnixSeconds(-(int64_t{1} << 53)) -
                              absl::Microseconds(1)),
            -(int64_t{1} << 53) * 1000 - 1);
  const int64_t before = CurrentTimeNanos();
  // 1.6e18 is a date in 2020 in nanoseconds; a clock that answered in microseconds or milliseconds
  // would fall far below it.
  EXPECT_GT(before, int64_t{1600000000} * 1000000000);
  EXPECT_LE(before, CurrentTimeNanos());
}

}  // namespace
}  // namespace camtrack
