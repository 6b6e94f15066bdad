/*
 * Combines several rescoring LMs into one whose history is a single integer. Each such integer
 * names a tuple with one history per LM, and a hash table interns the tuples so that equal ones
 * share an id. Init and Reset rebuild the table and seed it with the initial and fallback tuples;
 * Transition then unpacks a tuple, advances the LMs and interns the result, while
 * CollectNextLabels only unpacks. An id is valid only until the next rebuild, which empties the
 * table.
 */
#include "speech/vesko3/rescoring/multiple_rescoring_lm.h"

#include <algorithm>
#include <cstring>

#include "absl/container/inlined_vector.h"
#include "base/logging.h"

namespace speech_decoder {

using Tuple = absl::InlinedVector<int32_t, 8>;

// The set holds offsets into storage_ rather than tuples, so its hash and equality carry this
// table's address to reach the values.
HistoryTupleTable::HistoryTupleTable(int tuple_length)
    : tuple_length_(tuple_length),
      offsets_(11, Hash{this}, Equal{this}) {
  offsets_.max_load_factor(1.0f);
}

size_t HistoryTupleTable::Hash::operator()(size_t offset) const {
  const int32_t* v = table->storage_.data() + offset;
  size_t h = 0;
  for (int i = 0; i < table->tuple_length_; ++i) {
    // The cast keeps a negative history from sign-extending into the upper half of a 64-bit h: -1
    // enters as 0xffffffff.
    h = (h ^ static_cast<uint32_t>(v[i])) * 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

bool HistoryTupleTable::Equal::operator()(size_t a, size_t b) const {
  const int32_t* data = table->storage_.data();
  return std::memcmp(data + a, data + b,
                     sizeof(int32_t) * table->tuple_length_) == 0;
}

int32_t HistoryTupleTable::FindOrAdd(const int32_t* values) {
  // Without LMs there is just the empty tuple, so id 0 serves and the division below never sees a
  // zero length.
  if (tuple_length_ == 0) return 0;
  const size_t offset = storage_.size();
  // The candidate must be in storage_ before the set insert, since hash and equality see tuples
  // only by offset; a duplicate is cut off again. With length 3 and two tuples stored, a new one
  // lands at offset 6 and gets id 6 / 3 = 2, while a repeat of the first finds offset 0 and
  // returns 0. values must not point into storage_, which may reallocate here.
  storage_.insert(storage_.end(), values, values + tuple_length_);
  auto [it, inserted] = offsets_.insert(offset);
  if (!inserted) storage_.resize(offset);
  return static_cast<int32_t>(*it / tuple_length_);
}

void HistoryTupleTable::Clear() {
  offsets_.clear();
  storage_.clear();
}

MultipleRescoringLm::MultipleRescoringLm(
    std::vector<std::unique_ptr<RescoringLm>> lms)
    : lms_(std::move(lms)), tuples_(static_cast<int>(lms_.size())) {
  for (const auto& lm : lms_) lm_ptrs_.push_back(lm.get());
}

bool MultipleRescoringLm::IsValid() const {
  // One valid LM is enough, whereas IsPartial, SupportsFstMatch and AugmentsSearch need agreement
  // from all.
  return std::any_of(lm_ptrs_.begin(), lm_ptrs_.end(),
                     [](RescoringLm* lm) { return lm->IsValid(); });
}

bool MultipleRescoringLm::IsPartial() const {
  return std::all_of(lm_ptrs_.begin(), lm_ptrs_.end(),
                     [](RescoringLm* lm) { return lm->IsPartial(); });
}

bool MultipleRescoringLm::SupportsFstMatch() const {
  return std::all_of(lm_ptrs_.begin(), lm_ptrs_.end(),
                     [](RescoringLm* lm) { return lm->SupportsFstMatch(); });
}

bool MultipleRescoringLm::MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) {
  return std::any_of(lm_ptrs_.begin(), lm_ptrs_.end(),
                     [&lattice](RescoringLm* lm) { return lm->MatchesFst(lattice); });
}

bool MultipleRescoringLm::AugmentsSearch() const {
  return std::all_of(lm_ptrs_.begin(), lm_ptrs_.end(),
                     [](RescoringLm* lm) { return lm->AugmentsSearch(); });
}

void MultipleRescoringLm::Reset() {
  // The LMs go first because Rebuild reads their initial and fallback histories.
  for (RescoringLm* lm : lm_ptrs_) lm->Reset();
  Rebuild();
}

std::vector<std::string> MultipleRescoringLm::ModelNames() const {
  std::vector<std::string> names;
  for (RescoringLm* lm : lm_ptrs_) {
    std::vector<std::string> part = lm->ModelNames();
    names.insert(names.end(), part.begin(), part.end());
  }
  return names;
}

void MultipleRescoringLm::Rebuild() {
  tuples_.Clear();
  Tuple initial;
  Tuple fallback;
  for (RescoringLm* lm : lm_ptrs_) {
    initial.push_back(lm->InitialHistory());
    fallback.push_back(lm->FallbackHistory());
  }
  // Interned first, so it gets id 0; the fallback tuple gets 1, or also 0 if the two are equal.
  initial_history_ = tuples_.FindOrAdd(initial.data());
  fallback_history_ = tuples_.FindOrAdd(fallback.data());
}

bool MultipleRescoringLm::Transition(int32_t history, int32_t label,
                                     RescoringWeights* weights, int32_t* next,
                                     float base_cost) {
  CHECK(history >= 0 && history < tuples_.size())
      << "history " << history << " is not a tuple of this LM";
  const size_t n = lm_ptrs_.size();
  // Copied: FindOrAdd may move the storage.
  const Tuple current(tuples_.Get(history), tuples_.Get(history) + n);
  Tuple following(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    RescoringLm* lm = lm_ptrs_[i];
    // An LM that refuses the label drops to its own fallback while the others advance. From {4,
    // 7}, if the first moves to 5 and the second refuses with fallback 0, the new tuple is {5, 0}.
    if (lm->Transition(current[i], label, weights, &following[i], base_cost)) {
      any = true;
    } else {
      following[i] = lm->FallbackHistory();
    }
  }
  // Returning before FindOrAdd leaves *next and the table unchanged when no LM took the label.
  if (!any) return false;
  *next = tuples_.FindOrAdd(following.data());
  return true;
}

void MultipleRescoringLm::CollectNextLabels(int32_t history,
                                            std::vector<int32_t>* labels) {
  CHECK(history >= 0 && history < tuples_.size())
      << "history " << history << " is not a tuple of this LM";
  const size_t n = lm_ptrs_.size();
  const Tuple current(tuples_.Get(history), tuples_.Get(history) + n);
  for (size_t i = 0; i < n; ++i) {
    lm_ptrs_[i]->CollectNextLabels(current[i], labels);
  }
  // unique removes only adjacent repeats, so the sort must come first: 5, 2, 9, 2 becomes 2, 5, 9.
  std::sort(labels->begin(), labels->end());
  labels->erase(std::unique(labels->begin(), labels->end()), labels->end());
}

speech::Status MultipleRescoringLm::Init(const RescoringLmParams& params) {
  if (lm_ptrs_.empty()) {
    return speech::Status(INITIALIZATION_ERROR,
                          "MultipleRescoringLm with no valid RescoringLms");
  }
  // Runs ahead of Rebuild, which calls through each pointer.
  for (RescoringLm* lm : lm_ptrs_) {
    if (lm == nullptr) {
      return speech::Status(
          INITIALIZATION_ERROR,
          "MultiRescoringLm has LM which did not initialize correctly.");
    }
  }
  Rebuild();
  return speech::Status::OK();
}

}  // namespace speech_decoder
