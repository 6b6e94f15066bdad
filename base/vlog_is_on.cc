// Per-module verbose levels of the phone recognizer.
//
// Patterns form a list, newest first, that only grows: entries are published
// at the head under the spin lock and never freed, so sites walk it without a
// lock. Every change bumps the generation; a site's cache names the
// generation it was resolved for, so the fast path is two atomic loads and a
// compare.
#include "base/vlog_is_on.h"

#include <absl/base/const_init.h>
#include <absl/base/internal/raw_logging.h>
#include <absl/base/internal/spinlock.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace base_logging {
namespace {

// Readers walk published entries without the lock, so the pattern and link are const and the
// level, which may change later, is atomic.
struct VModuleEntry {
  VModuleEntry(const std::string& p, int l, VModuleEntry* n)
      : pattern(p), level(l), next(n) {}
  const std::string pattern;
  std::atomic<int> level;
  VModuleEntry* const next;
};

// Fits in a signed 16-bit value, so it survives being packed into a site's cache.
constexpr int kUseGlobalLevel = -32768;

ABSL_CONST_INIT absl::base_internal::SpinLock vmodule_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
std::atomic<VModuleEntry*> vmodule_list{nullptr};
// Starts at 1 so that a fresh site (cache 0) never looks resolved.
std::atomic<int32_t> generation{1};
// Nothing in this library changes these two.
int global_level = 0;
uint64_t verbose_sample_mask = 0;

bool VerboseSampleMaskPasses() {
  if (verbose_sample_mask == 0) return true;
  timeval now;
  gettimeofday(&now, nullptr);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  // Passes when all mask bits are set in the millisecond clock: a mask of 3 passes one millisecond
  // in four, those with ms % 4 == 3.
  return (ms & verbose_sample_mask) == verbose_sample_mask;
}

// Packs the level into the high half and the generation into the low half: level 2 at generation 5
// gives 0x00020005. Levels must fit in 16 signed bits.
int32_t CacheValue(int level, int32_t gen) {
  return static_cast<int32_t>((static_cast<uint32_t>(level) << 16) |
                              (static_cast<uint32_t>(gen) & 0xFFFFu));
}

int ResolveVerboseSiteLevel(std::atomic<int32_t>* site, int32_t old_cache,
                            int32_t gen, const char* file) {
  // Checking a log site must not disturb the errno its caller may be about to report.
  const int saved_errno = errno;
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  const char* dot = std::strchr(base, '.');
  size_t module_length = dot != nullptr ? static_cast<size_t>(dot - base) : std::strlen(base);
  // For "a/b/foo-inl.h" the base is "foo-inl.h" and the length drops from 7 to 3, giving module
  // "foo" and path "a/b/foo". The length test keeps the subtraction from reaching before the base
  // name.
  if (module_length > 3 &&
      std::string_view(base + module_length - 4, 4) == "-inl") {
    module_length -= 4;
  }
  const std::string_view module(base, module_length);
  const std::string_view path(file, static_cast<size_t>(base - file) + module_length);
  int level = kUseGlobalLevel;
  for (VModuleEntry* e = vmodule_list.load(std::memory_order_acquire); e != nullptr;
       e = e->next) {
    const bool has_slash = e->pattern.find('/') != std::string::npos;
    if (GlobMatch(e->pattern, has_slash ? path : module)) {
      level = e->level.load(std::memory_order_relaxed);
      break;
    }
  }
  // A concurrent update of the same site wins.
  site->compare_exchange_strong(old_cache, CacheValue(level, gen),
                                std::memory_order_acq_rel);
  errno = saved_errno;
  return level;
}

}  // namespace

bool VLogSite::IsEnabled(int level, const char* file) {
  const int32_t cache = cache_.load(std::memory_order_acquire);
  const int32_t gen = generation.load(std::memory_order_acquire);
  int site_level;
  if ((cache & 0xFFFF) != (gen & 0xFFFF)) {
    site_level = ResolveVerboseSiteLevel(&cache_, cache, gen, file);
  } else {
    // The cast through int16_t restores the sign: 0xFFFF0005 holds level -1.
    site_level = static_cast<int16_t>(static_cast<uint32_t>(cache) >> 16);
  }
  // The marker is cached rather than the global level itself, which is read afresh on each call.
  if (site_level == kUseGlobalLevel) site_level = global_level;
  return site_level >= level && VerboseSampleMaskPasses();
}

}  // namespace base_logging

int SetModuleVerboseLevel(const std::string& pattern, int level) {
  using namespace base_logging;
  // Returned when no entry matches: until now such modules used the global level.
  int previous = global_level;
  {
    absl::base_internal::SpinLockHolder lock(&vmodule_lock);
    bool found = false;
    VModuleEntry* head = vmodule_list.load(std::memory_order_relaxed);
    // The walk goes on after a glob match, so an older entry with exactly this pattern still gets
    // the new level.
    for (VModuleEntry* e = head; e != nullptr; e = e->next) {
      if (e->pattern == pattern) {
        if (!found) {
          previous = e->level.load(std::memory_order_relaxed);
          found = true;
        }
        e->level.store(level, std::memory_order_relaxed);
      } else if (!found && GlobMatch(e->pattern, pattern)) {
        previous = e->level.load(std::memory_order_relaxed);
        found = true;
      }
    }
    if (!found) {
      // The release store pairs with the acquire load in the site's walk, so a reader that sees
      // the entry sees it fully built.
      vmodule_list.store(new VModuleEntry(pattern, level, head),
                         std::memory_order_release);
    }
    // Must follow the list change: bumped earlier, a site could cache the old level under the new
    // generation and keep it.
    generation.fetch_add(1, std::memory_order_acq_rel);
  }
  static VLogSite self_site;
  // The bump above makes this site resolve again, so a call that sets "vlog_is_on" to 1 already
  // logs itself.
  if (self_site.IsEnabled(1, "base/vlog_is_on")) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kInfo, "vlog_is_on", 203,
                                       "Set VLOG level for \"%s\" to %d",
                                       pattern.c_str(), level);
  }
  return previous;
}

bool ApplyVmoduleSetting(const std::string& text) {
  const char* item = text.c_str();
  const char* sep;
  while ((sep = std::strchr(item, '=')) != nullptr) {
    const std::string pattern(item, static_cast<size_t>(sep - item));
    int level;
    // In "a=1,b=x,c=2" the middle item reads no number and is passed over; the other two are
    // applied.
    if (std::sscanf(sep, "=%d", &level) == 1) SetModuleVerboseLevel(pattern, level);
    item = std::strchr(sep, ',');
    if (item == nullptr) break;
    ++item;
  }
  return true;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  while (true) {
    if (p == pattern.size()) return t == text.size();
    // With the text used up, the rest of the pattern can match only if it is all stars.
    if (t == text.size()) {
      return pattern.find_first_not_of('*', p) == std::string_view::npos;
    }
    if (pattern[p] == '*') {
      if (p + 1 == pattern.size()) return true;
      // Tries each length for the star, from empty to the whole rest: "*c" on "bc" fails with "c"
      // against "bc", then matches "c".
      for (size_t i = t; i <= text.size(); ++i) {
        if (GlobMatch(pattern.substr(p + 1), text.substr(i))) return true;
      }
      return false;
    }
    if (pattern[p] != '?' && pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
}
