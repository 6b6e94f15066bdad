// A least-recently-used cache with pinned entries and deferred deletion.
//
// Lookup and Insert hand out a pinned value; every handle must be given
// back with Release(key, value). Pinned entries are never evicted, so the
// cache may hold more units than its capacity while handles are out.
// Replacing a key whose entry is still pinned moves the old entry aside
// (deferred) until its last handle is released. The owner must Clear the
// cache, with every handle released, before destroying it.
//
// Not thread-safe: one cache belongs to one thread.
#ifndef UTIL_CACHE_SIMPLE_LRU_CACHE_H_
#define UTIL_CACHE_SIMPLE_LRU_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/logging.h"
#include "base/stringprintf.h"
#include "base/timer.h"

namespace util {
namespace cache {

// Stamps entries with the cycle counter.
class CycleClockTimer {
 public:
  int64_t GetCurrentTime() const { return base::CycleClockNow(); }
};

}  // namespace cache
}  // namespace util

namespace speech {

// Hash of a label sequence: starts from 314159265 and folds in each label
// with the 96-bit mix of Bob Jenkins' lookup2 hash.
struct LabelSequenceHasher {
  size_t operator()(const std::vector<int32_t>& labels) const;
};

}  // namespace speech

template <class Key, class Value, class H = absl::Hash<Key>, class EQ = std::equal_to<Key>,
          class Timer = util::cache::CycleClockTimer>
class SimpleLRUCacheBase {
 public:
  // max_units: the capacity, in the units given to Insert.
  explicit SimpleLRUCacheBase(int64_t max_units) : max_units_(max_units) {}
  virtual ~SimpleLRUCacheBase() {
    CHECK(table_.size() == 0u) << "Need to call Clear() before destructing";
    CHECK(defer_.size() == 0u) << "Need to call Clear() before destructing";
  }
  SimpleLRUCacheBase(const SimpleLRUCacheBase&) = delete;
  SimpleLRUCacheBase& operator=(const SimpleLRUCacheBase&) = delete;

  // The value of `key`, pinned once more; null when absent.
  Value* Lookup(const Key& key) {
    auto it = table_.find(key);
    if (it == table_.end()) return nullptr;
    Elem* e = it->second;
    if (e->pin == 0) {
      Unlink(e);
      pinned_units_ += e->units;
    }
    ++e->pin;
    return e->value;
  }

  // Takes over `value` as the entry of `key`, pinned once, and returns it.
  // An older entry of the key leaves the table: deleted when unpinned,
  // deferred until its last Release otherwise. Then evicts unpinned
  // entries, least recently used first, while the cache is over capacity.
  Value* Insert(const Key& key, Value* value, int64_t units) {
    auto it = table_.find(key);
    if (it != table_.end()) {
      Elem* old = it->second;
      table_.erase(it);
      total_units_ -= old->units;
      if (old->pin == 0) {
        Unlink(old);
        Destroy(old);
      } else {
        pinned_units_ -= old->units;
        defer_[old->key].push_back(old);
      }
    }
    Elem* e = new Elem{value, nullptr, nullptr, timer_.GetCurrentTime(), units, key, 1};
    total_units_ += units;
    pinned_units_ += units;
    table_.emplace(key, e);
    GarbageCollect();
    return value;
  }

  // Gives back one handle of `value`, the entry of `key` or one of its
  // deferred entries. An entry whose last handle comes back is deleted at
  // once when it was deferred or the cache is over capacity.
  void Release(const Key& key, Value* value) {
    auto deferred = defer_.find(key);
    if (deferred != defer_.end()) {
      std::vector<Elem*>& ring = deferred->second;
      for (size_t i = 0; i < ring.size(); ++i) {
        Elem* e = ring[i];
        if (e->value != value) continue;
        if (--e->pin == 0) {
          ring.erase(ring.begin() + i);
          if (ring.empty()) defer_.erase(deferred);
          Destroy(e);
        }
        return;
      }
    }
    auto it = table_.find(key);
    Elem* e = it == table_.end() ? nullptr : it->second;
    CHECK(e != nullptr) << ": Tried to release an element not in the cache: ";
    CHECK(e->value == value);
    CHECK(e->pin > 0);
    e->last_use = timer_.GetCurrentTime();
    if (--e->pin > 0) return;
    PushFront(e);
    pinned_units_ -= e->units;
    if (IsOverfull()) Remove(e);
  }

  // Deletes every entry; fatal when one is still pinned or deferred.
  void Clear() {
    for (auto& [key, e] : table_) {
      CHECK(e->pin == 0);
      Destroy(e);
    }
    table_.clear();
    CHECK(defer_.empty()) << "Not all entries have been released.";
    total_units_ = 0;
    pinned_units_ = 0;
    lru_head_ = nullptr;
    lru_tail_ = nullptr;
  }

  // Entries in the table (deferred ones not counted).
  size_t Entries() const { return table_.size(); }
  // Replaced entries still waiting for their last Release.
  size_t DeferredEntries() const {
    size_t n = 0;
    for (const auto& [key, ring] : defer_) n += ring.size();
    return n;
  }
  int64_t TotalUnits() const { return total_units_; }
  int64_t PinnedUnits() const { return pinned_units_; }
  int64_t MaxUnits() const { return max_units_; }

  // One line per entry, table first, then the deferred entries.
  std::string DebugString() const {
    std::string out;
    for (const auto& [key, e] : table_) DebugEntry(e, false, &out);
    for (const auto& [key, ring] : defer_) {
      for (const Elem* e : ring) DebugEntry(e, true, &out);
    }
    return out;
  }

 protected:
  struct Elem {
    Value* value;
    Elem* next;  // Towards the least recently used end.
    Elem* prev;
    int64_t last_use;
    int64_t units;
    Key key;
    int32_t pin;
  };

  // Frees one value.
  virtual void RemoveValue(Value* value) = 0;
  virtual void DebugEntry(const Elem* e, bool is_deferred, std::string* out) const {
    base::StringAppendF(out, "0x%p: pin: %d, is_deferred: %d\n", static_cast<const void*>(e),
                        e->pin, is_deferred ? 1 : 0);
  }
  virtual bool IsOverfull() const { return total_units_ > max_units_; }

 private:
  // Evicts from the cold end of the list while over capacity.
  void GarbageCollect() {
    while (lru_tail_ != nullptr && IsOverfull()) Remove(lru_tail_);
  }

  // Takes an unpinned entry out of the table and the list and frees it.
  void Remove(Elem* e) {
    auto iter = table_.find(e->key);
    CHECK(iter != table_.end());
    CHECK(iter->second == e);
    table_.erase(iter);
    total_units_ -= e->units;
    Unlink(e);
    Destroy(e);
  }

  void Destroy(Elem* e) {
    RemoveValue(e->value);
    delete e;
  }

  void PushFront(Elem* e) {
    e->prev = nullptr;
    e->next = lru_head_;
    if (lru_head_ != nullptr) lru_head_->prev = e;
    lru_head_ = e;
    if (lru_tail_ == nullptr) lru_tail_ = e;
  }

  void Unlink(Elem* e) {
    if (e->prev != nullptr) {
      e->prev->next = e->next;
    } else if (lru_head_ == e) {
      lru_head_ = e->next;
    }
    if (e->next != nullptr) {
      e->next->prev = e->prev;
    } else if (lru_tail_ == e) {
      lru_tail_ = e->prev;
    }
    e->next = nullptr;
    e->prev = nullptr;
  }

  absl::flat_hash_map<Key, Elem*, H, EQ> table_;
  absl::flat_hash_map<Key, std::vector<Elem*>, H, EQ> defer_;
  int64_t total_units_ = 0;
  int64_t pinned_units_ = 0;
  const int64_t max_units_;
  Elem* lru_head_ = nullptr;  // Most recently released.
  Elem* lru_tail_ = nullptr;
  Timer timer_;
};

// Frees values by deleting them.
template <class Key, class Value, class H = absl::Hash<Key>, class EQ = std::equal_to<Key>,
          class Timer = util::cache::CycleClockTimer>
class SimpleLRUCache : public SimpleLRUCacheBase<Key, Value, H, EQ, Timer> {
 public:
  explicit SimpleLRUCache(int64_t max_units)
      : SimpleLRUCacheBase<Key, Value, H, EQ, Timer>(max_units) {}

 protected:
  void RemoveValue(Value* value) override { delete value; }
};

// Frees values through a Deleter functor.
template <class Key, class Value, class Deleter, class H = absl::Hash<Key>,
          class EQ = std::equal_to<Key>, class Timer = util::cache::CycleClockTimer>
class SimpleLRUCacheWithDeleter : public SimpleLRUCacheBase<Key, Value, H, EQ, Timer> {
 public:
  explicit SimpleLRUCacheWithDeleter(int64_t max_units, Deleter deleter = Deleter())
      : SimpleLRUCacheBase<Key, Value, H, EQ, Timer>(max_units), deleter_(std::move(deleter)) {}

 protected:
  void RemoveValue(Value* value) override { deleter_(value); }

 private:
  Deleter deleter_;
};

#endif  // UTIL_CACHE_SIMPLE_LRU_CACHE_H_
