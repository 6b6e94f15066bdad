// nlp_fst::CachedMatcher: a matcher that keeps several copies of another
// matcher positioned at recently used states (LRU), so repeated queries from
// the same few states skip the underlying SetState. Every other matcher
// operation goes to the matcher of the current state.
#ifndef SPEECH_PORTABLE_FST_CACHED_MATCHER_H_
#define SPEECH_PORTABLE_FST_CACHED_MATCHER_H_

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

// A fixed number of matchers, each positioned at one state (its key), in
// most-recently-used order. Keys of entries never used are -1, -2, ...
template <class M>
class LRUMatcherCache {
 public:
  using StateId = typename M::StateId;

  // Takes ownership of prototype; the other entries are copies of it.
  LRUMatcherCache(M* prototype, int size) {
    CHECK(size > 0);
    CHECK_NOTNULL(prototype);
    index_.max_load_factor(1.0f);
    index_.reserve(193);
    entries_.resize(size);
    for (int i = 0; i < size; ++i) {
      Entry& e = entries_[i];
      e.key = -(i + 1);
      e.matcher.reset(i == 0 ? prototype
                             : static_cast<M*>(prototype->Copy(false)));
      e.prev = i == 0 ? nullptr : &entries_[i - 1];
      e.next = i + 1 == size ? nullptr : &entries_[i + 1];
      index_[e.key] = &e;
    }
    head_ = &entries_.front();
    tail_ = &entries_.back();
  }
  LRUMatcherCache(const LRUMatcherCache&) = delete;
  LRUMatcherCache& operator=(const LRUMatcherCache&) = delete;

  // The matcher positioned at s; SetState is called on it only on a miss.
  M* Get(StateId s) {
    auto it = index_.find(s);
    Entry* e;
    if (it != index_.end()) {
      e = it->second;
      MoveToHead(e);
    } else {
      e = tail_;
      index_.erase(e->key);
      MoveToHead(e);
      e->key = s;
      index_[s] = e;
      e->matcher->SetState(s);
    }
    return e->matcher.get();
  }

  M* head() const { return head_->matcher.get(); }
  int size() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    StateId key = -1;
    std::unique_ptr<M> matcher;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  void MoveToHead(Entry* e) {
    if (e == head_) return;
    // Unlink (e is not the head, so it has a predecessor).
    e->prev->next = e->next;
    if (e->next != nullptr) {
      e->next->prev = e->prev;
    } else {
      tail_ = e->prev;
    }
    e->prev = nullptr;
    e->next = head_;
    head_->prev = e;
    head_ = e;
  }

  std::vector<Entry> entries_;  // never resized after construction
  std::unordered_map<StateId, Entry*> index_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

template <class M, template <class> class C = LRUMatcherCache>
class CachedMatcher : public MatcherBase<typename M::Arc> {
 public:
  using Arc = typename M::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  // Takes ownership of prototype.
  CachedMatcher(M* prototype, int size)
      : cache_(prototype, size), current_(cache_.head()) {}

  // A matcher of the same size over a copy of the most recent matcher; the
  // cached positions are not copied.
  CachedMatcher* Copy(bool safe = false) const override {
    return new CachedMatcher(static_cast<M*>(cache_.head()->Copy(safe)),
                             cache_.size());
  }
  MatchType Type(bool test) const override { return current_->Type(test); }
  void SetState(StateId s) override { current_ = cache_.Get(s); }
  bool Find(Label label) override { return current_->Find(label); }
  bool Done() const override { return current_->Done(); }
  const Arc& Value() const override { return current_->Value(); }
  void Next() override { current_->Next(); }
  const Fst<Arc>& GetFst() const override { return current_->GetFst(); }
  uint64 Properties(uint64 props) const override {
    return current_->Properties(props);
  }
  uint32 Flags() const override { return current_->Flags(); }

 private:
  C<M> cache_;
  M* current_;  // an entry of cache_
};

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_CACHED_MATCHER_H_
