// nlp_fst::FastConnectFst: a mutable FST over standard arcs that expands a
// lazily computed FST (usually a composition) once into flat arrays and
// removes the states that are not both accessible and co-accessible, with
// fewer allocations than a vector FST and OpenFst's Connect. Its FST type is
// "connectfst".
//
// Only what the connection needs is supported: Init fills it, Connect trims
// it, the read interface (a vector FST is usually assigned from it) reads
// it, and it is reused; every other mutation, copying, symbol tables and
// testing property queries are fatal. Init, Connect and DeleteStates keep
// the storage of their arrays, so a reused instance stops allocating. One
// thread at a time.
#ifndef SPEECH_VESKO3_FST_FAST_CONNECT_FST_H_
#define SPEECH_VESKO3_FST_FAST_CONNECT_FST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

class FastConnectFst final : public MutableFst<StdArc> {
 public:
  using Arc = StdArc;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;

  FastConnectFst() = default;
  ~FastConnectFst() override = default;

  // Replaces the content by the states and arcs of source, whose state
  // iterator must yield 0, 1, 2, ... (each state is read once).
  void Init(const Fst<Arc>& source);
  // As Init, for a source that numbers its states as it discovers them (a
  // composition): reads the states 0, 1, ... below num_states(), which grows
  // as they are expanded, and expands only those for which expand(s) is
  // true; the others get no arcs and are not final. expand may refuse only
  // states from which no final state is reachable: Connect then leaves the
  // states and arcs, in the same order, that it leaves of the full
  // expansion (every predecessor of a state it keeps is expanded).
  template <class KnownStates, class MayExpand>
  void InitDiscovered(const Fst<Arc>& source, KnownStates num_states, MayExpand expand);
  // Removes the states that are not both accessible and co-accessible; sets
  // the accessible and co-accessible bits, and the acyclic bit when the FST
  // had no cycle.
  void Connect();
  // After Connect of an FST without a cycle: the position of each state in
  // the topological order that OpenFst's TopOrderVisitor finds for it (the
  // reverse of the order in which the depth-first search leaves the
  // states), for a TopOrderQueue. Empty when the FST has a cycle.
  const std::vector<StateId>& top_order() const { return top_order_; }

  StateId Start() const override { return start_; }
  Weight Final(StateId s) const override { return finals_[s]; }
  size_t NumArcs(StateId s) const override { return counts_[s]; }
  size_t NumInputEpsilons(StateId s) const override;
  size_t NumOutputEpsilons(StateId s) const override;
  uint64 Properties(uint64 mask, bool test) const override {
    if (test) LOG(FATAL) << "Properties with test=true not supported";
    return properties_ & mask;
  }
  const std::string& Type() const override;
  FastConnectFst* Copy(bool safe = false) const override {
    LOG(FATAL) << "Copy not supported";
    return nullptr;
  }
  const SymbolTable* InputSymbols() const override { return nullptr; }
  const SymbolTable* OutputSymbols() const override { return nullptr; }
  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    data->base = nullptr;
    data->nstates = NumStates();
  }
  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    data->base = nullptr;
    data->narcs = counts_[s];
    data->arcs = counts_[s] == 0 ? nullptr : arcs_.data() + states_[s];
    data->ref_count = nullptr;
  }
  StateId NumStates() const override {
    return static_cast<StateId>(counts_.size());
  }

  MutableFst<Arc>& operator=(const Fst<Arc>& fst) override {
    LOG(FATAL) << "Not supported -- Use Init()";
    return *this;
  }
  void SetStart(StateId s) override { start_ = s; }
  void SetFinal(StateId s, Weight weight = Weight::One()) override {
    finals_[s] = weight;
  }
  void SetProperties(uint64 props, uint64 mask) override {
    LOG(FATAL) << "SetProperties not supported";
  }
  StateId AddState() override;
  void AddStates(size_t n) override { LOG(FATAL) << "AddStates not supported"; }
  void AddArc(StateId s, const Arc& arc) override;
  void DeleteStates(const std::vector<StateId>& dstates) override;
  void DeleteStates() override;
  void DeleteArcs(StateId s, size_t n) override {
    LOG(FATAL) << "DeleteArcs not supported";
  }
  void DeleteArcs(StateId s) override { LOG(FATAL) << "DeleteArcs not supported"; }
  SymbolTable* MutableInputSymbols() override { return nullptr; }
  SymbolTable* MutableOutputSymbols() override { return nullptr; }
  void SetInputSymbols(const SymbolTable* isyms) override {
    LOG(FATAL) << "SetInputSymbols not supported";
  }
  void SetOutputSymbols(const SymbolTable* osyms) override {
    LOG(FATAL) << "SetOutputSymbols not supported";
  }
  void InitMutableArcIterator(StateId s,
                              MutableArcIteratorData<Arc>* data) override {
    LOG(FATAL) << "InitMutableArcIterator not supported";
  }

 private:
  StateId start_ = kNoStateId;
  std::vector<int32_t> states_;  // offset in arcs_ of each state's first arc
  std::vector<Arc> arcs_;
  std::vector<Weight> finals_;
  std::vector<uint64_t> counts_;  // arcs of each state; one per state
  std::vector<int32_t> new_states_;
  std::vector<Arc> new_arcs_;
  std::vector<Weight> new_finals_;
  std::vector<uint64_t> new_counts_;
  std::vector<int32_t> newid_;
  // Connect's depth-first search: per state its discovery number and lowest
  // reachable discovery number, its flags, and the stack of the states of
  // the open strongly connected components.
  class SccSearch;
  std::vector<int32_t> dfnumber_;
  std::vector<int32_t> lowlink_;
  std::vector<uint8_t> flags_;
  std::vector<StateId> scc_stack_;
  std::vector<StateId> finished_;  // the states in the order the search left them
  std::vector<StateId> top_order_;
  uint64 properties_ = kExpanded | kMutable;

  // Drops the states whose newid_ is -1 and renumbers the others in order.
  void Compact();
};

template <class KnownStates, class MayExpand>
void FastConnectFst::InitDiscovered(const Fst<Arc>& source, KnownStates num_states,
                                    MayExpand expand) {
  properties_ = kExpanded | kMutable;
  states_.clear();
  arcs_.clear();
  finals_.clear();
  counts_.clear();
  start_ = source.Start();
  if (start_ == kNoStateId) return;
  for (StateId s = 0; s < static_cast<StateId>(num_states()); ++s) {
    states_.push_back(static_cast<int32_t>(arcs_.size()));
    if (!expand(s)) {
      finals_.push_back(Weight::Zero());
      counts_.push_back(0);
      continue;
    }
    finals_.push_back(source.Final(s));
    uint64_t count = 0;
    for (ArcIterator<Fst<Arc>> aiter(source, s); !aiter.Done(); aiter.Next()) {
      arcs_.push_back(aiter.Value());
      ++count;
    }
    counts_.push_back(count);
  }
}

}  // namespace nlp_fst

#endif  // SPEECH_VESKO3_FST_FAST_CONNECT_FST_H_
