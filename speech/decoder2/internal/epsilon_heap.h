// The queue of states waiting for epsilon expansion: an indexed min-heap of
// state records ordered by their cost, plus what the expansions need to
// price an epsilon arc (the epsilon-word set and the word penalty).
//
// Record must have `S cost` and `int32_t heap_index` members; heap_index is
// the record's handle in the heap, -1 while it is not queued. Sift-up moves
// a record above a parent of equal cost; sift-down moves it only below a
// strictly cheaper child.
#ifndef SPEECH_DECODER2_INTERNAL_EPSILON_HEAP_H_
#define SPEECH_DECODER2_INTERNAL_EPSILON_HEAP_H_

#include <cstdint>
#include <vector>

#include "speech/decoder2/epsilon_words.h"
#include "speech/portable/fst/nlp_fst_light.h"

namespace speech_decoder {

namespace internal {

// What both queues hand the expansions to price an epsilon arc.
template <typename S>
class EpsilonPricing {
 public:
  void Init(const EpsilonWordSet* epsilon_words, S word_penalty,
            bool ilabel_sorted) {
    CHECK(epsilon_words != nullptr);
    epsilon_words_ = epsilon_words;
    word_penalty_ = word_penalty;
    ilabel_sorted_ = ilabel_sorted;
  }

  bool IsNoWord(int32_t olabel) const {
    return speech_decoder::IsNoWord(*epsilon_words_, olabel);
  }
  S word_penalty() const { return word_penalty_; }
  bool ilabel_sorted() const { return ilabel_sorted_; }

 private:
  const EpsilonWordSet* epsilon_words_ = nullptr;
  S word_penalty_ = 0;
  bool ilabel_sorted_ = false;
};

}  // namespace internal

template <typename S, typename Record>
class EpsilonHeap : public internal::EpsilonPricing<S> {
 public:
  // Queues a record that is not queued; repositions a queued one after its
  // cost changed (up when now cheaper than its parent, else down).
  void PushOrUpdate(Record* record) {
    if (record->heap_index < 0) {
      record->heap_index = heap_.Insert(record);
    } else {
      heap_.Update(record->heap_index, record);
    }
  }

  // The cheapest record, which is no longer queued. The heap must not be
  // empty.
  Record* Pop() {
    Record* record = heap_.Pop();
    record->heap_index = -1;
    return record;
  }

  // Dequeues every record.
  void Clear() {
    while (!heap_.Empty()) Pop();
  }

  bool Empty() const { return heap_.Empty(); }
  int32_t Size() const { return heap_.Size(); }

 private:
  struct CostLess {
    bool operator()(const Record* a, const Record* b) const {
      return a->cost < b->cost;
    }
  };

  fst::Heap<Record*, CostLess> heap_;
};

// The same queue over records that lie in a vector and are named by their
// index in it, so that the vector may grow (and move) while records are
// queued. The vector is the caller's and must outlive the heap; the order
// is that of EpsilonHeap over the same costs.
template <typename S, typename Record>
class EpsilonIndexHeap : public internal::EpsilonPricing<S> {
 public:
  explicit EpsilonIndexHeap(std::vector<Record>* records)
      : records_(records), heap_(CostLess{records}) {}

  void PushOrUpdate(int32_t index) {
    Record& record = (*records_)[static_cast<size_t>(index)];
    if (record.heap_index < 0) {
      record.heap_index = heap_.Insert(index);
    } else {
      heap_.Update(record.heap_index, index);
    }
  }

  // The index of the cheapest record, which is no longer queued.
  int32_t Pop() {
    const int32_t index = heap_.Pop();
    (*records_)[static_cast<size_t>(index)].heap_index = -1;
    return index;
  }

  void Clear() {
    while (!heap_.Empty()) Pop();
  }

  bool Empty() const { return heap_.Empty(); }
  int32_t Size() const { return heap_.Size(); }

 private:
  struct CostLess {
    const std::vector<Record>* records;
    bool operator()(int32_t a, int32_t b) const {
      return (*records)[static_cast<size_t>(a)].cost <
             (*records)[static_cast<size_t>(b)].cost;
    }
  };

  std::vector<Record>* records_;
  fst::Heap<int32_t, CostLess> heap_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_EPSILON_HEAP_H_
