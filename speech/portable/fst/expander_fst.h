// nlp_fst::ExpanderFst: a lazy FST whose states are built on first access by
// an expander and then kept in an expander cache for the FST's lifetime.
//
// An Expander provides:
//   using Arc = ...;
//   StateId Start() const;
//   StateId NumStates() const;  // states known so far (ids 0 .. n-1)
//   const SymbolTable* InputSymbols() const;   // may be null
//   const SymbolTable* OutputSymbols() const;  // may be null
//   template <class State> void Expand(StateId s, State* state);
// Expand sets the state's final weight and adds its arcs; it may discover new
// states (raising NumStates) but never expands them itself.
//
// Copies share the implementation (expander and cache), safe or not: the
// cache and the expander change on every first access, so one FST and its
// copies must not be used by two threads at once.
//
// Instantiate the FST for a given expander in a translation unit of its own.
#ifndef SPEECH_PORTABLE_FST_EXPANDER_FST_H_
#define SPEECH_PORTABLE_FST_EXPANDER_FST_H_

#include <memory>
#include <string>
#include <utility>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {
namespace internal {

template <class Expander, class Cache>
class ExpanderFstImpl : public ::fst::internal::FstImpl<typename Expander::Arc> {
 public:
  using Arc = typename Expander::Arc;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using State = typename Cache::State;

  using ::fst::internal::FstImpl<Arc>::SetType;
  using ::fst::internal::FstImpl<Arc>::SetProperties;
  using ::fst::internal::FstImpl<Arc>::SetInputSymbols;
  using ::fst::internal::FstImpl<Arc>::SetOutputSymbols;

  explicit ExpanderFstImpl(std::shared_ptr<Expander> expander)
      : expander_(std::move(expander)) {
    SetType("expander");
    SetProperties(kUnweighted);
    SetInputSymbols(expander_->InputSymbols());
    SetOutputSymbols(expander_->OutputSymbols());
  }

  StateId Start() const { return expander_->Start(); }
  Weight Final(StateId s) { return Expand(s)->Final(); }
  size_t NumArcs(StateId s) { return Expand(s)->NumArcs(); }
  size_t NumInputEpsilons(StateId s) { return Expand(s)->NumInputEpsilons(); }
  size_t NumOutputEpsilons(StateId s) { return Expand(s)->NumOutputEpsilons(); }

  // The cached state of s, expanded first when it is new.
  State* Expand(StateId s) { return cache_.FindOrExpand(*expander_, s); }
  StateId NumKnownStates() const { return expander_->NumStates(); }
  const Expander& expander() const { return *expander_; }

 private:
  std::shared_ptr<Expander> expander_;
  Cache cache_;
};

// Visits ids 0, 1, 2 ... while below the number of states known; each state
// is expanded before the iterator steps past it, so iterating to the end
// expands every reachable state.
template <class Impl>
class ExpanderStateIterator : public StateIteratorBase<typename Impl::Arc> {
 public:
  using StateId = typename Impl::StateId;

  explicit ExpanderStateIterator(Impl* impl) : impl_(impl) {}
  bool Done() const final { return s_ >= impl_->NumKnownStates(); }
  StateId Value() const final { return s_; }
  void Next() final {
    impl_->Expand(s_);
    ++s_;
  }
  void Reset() final { s_ = 0; }

 private:
  Impl* impl_;
  StateId s_ = 0;
};

}  // namespace internal

template <class Expander, class Cache = VectorExpanderCache<typename Expander::Arc>>
class ExpanderFst : public ImplToFst<internal::ExpanderFstImpl<Expander, Cache>> {
 public:
  using Arc = typename Expander::Arc;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Impl = internal::ExpanderFstImpl<Expander, Cache>;

  explicit ExpanderFst(std::shared_ptr<Expander> expander)
      : ImplToFst<Impl>(std::make_shared<Impl>(std::move(expander))) {}
  // Shares the implementation whatever safe says (see above).
  ExpanderFst(const ExpanderFst& fst, bool /*safe*/ = false) : ImplToFst<Impl>(fst) {}

  ExpanderFst* Copy(bool safe = false) const override { return new ExpanderFst(*this, safe); }

  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    data->base = new internal::ExpanderStateIterator<Impl>(this->GetMutableImpl());
  }

  // The arcs of the cached state; they stay put while the FST lives.
  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    const auto* state = this->GetMutableImpl()->Expand(s);
    data->base = nullptr;
    data->arcs = state->Arcs();
    data->narcs = state->NumArcs();
    data->ref_count = nullptr;
  }

  const Expander& expander() const { return this->GetImpl()->expander(); }
};

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_EXPANDER_FST_H_
