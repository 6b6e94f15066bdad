#include "speech/vesko3/fst/fast_connect_fst.h"

namespace nlp_fst {

void FastConnectFst::Init(const Fst<Arc>& source) {
  properties_ = kExpanded | kMutable;
  states_.clear();
  arcs_.clear();
  finals_.clear();
  counts_.clear();
  for (StateIterator<Fst<Arc>> siter(source); !siter.Done(); siter.Next()) {
    const StateId s = siter.Value();
    states_.push_back(static_cast<int32_t>(arcs_.size()));
    finals_.push_back(source.Final(s));
    uint64_t count = 0;
    for (ArcIterator<Fst<Arc>> aiter(source, s); !aiter.Done(); aiter.Next()) {
      arcs_.push_back(aiter.Value());
      ++count;
    }
    counts_.push_back(count);
  }
  start_ = source.Start();
  CHECK(states_.size() == finals_.size());
  CHECK(states_.size() == counts_.size());
}

// The visitor of OpenFst's DfsVisit that finds the accessible and
// co-accessible states and whether there is a cycle, as OpenFst's
// SccVisitor does (Tarjan's algorithm), in the FST's own buffers: they are
// sized to the state count before the search and keep their storage from
// call to call, where SccVisitor allocates them on each search and grows
// them one state at a time.
class FastConnectFst::SccSearch {
 public:
  static constexpr uint8_t kAccess = 1;
  static constexpr uint8_t kCoAccess = 2;
  static constexpr uint8_t kOnStack = 4;

  explicit SccSearch(FastConnectFst* fst) : fst_(fst) {}

  bool acyclic() const { return acyclic_; }

  void InitVisit(const Fst<Arc>& /*fst*/) {
    const size_t n = fst_->counts_.size();
    fst_->dfnumber_.resize(n);
    fst_->lowlink_.resize(n);
    fst_->flags_.assign(n, 0);
    fst_->scc_stack_.clear();
    fst_->scc_stack_.reserve(n);
    fst_->finished_.clear();
    fst_->finished_.reserve(n);
    start_ = fst_->start_;
    visited_ = 0;
    acyclic_ = true;
  }

  bool InitState(StateId s, StateId root) {
    if (static_cast<size_t>(s) >= fst_->flags_.size()) {
      fst_->dfnumber_.resize(s + 1);
      fst_->lowlink_.resize(s + 1);
      fst_->flags_.resize(s + 1, 0);
    }
    fst_->scc_stack_.push_back(s);
    fst_->dfnumber_[s] = visited_;
    fst_->lowlink_[s] = visited_;
    fst_->flags_[s] = kOnStack | (root == start_ ? kAccess : 0);
    ++visited_;
    return true;
  }

  bool TreeArc(StateId /*s*/, const Arc& /*arc*/) { return true; }

  bool BackArc(StateId s, const Arc& arc) {
    const StateId t = arc.nextstate;
    if (fst_->dfnumber_[t] < fst_->lowlink_[s]) {
      fst_->lowlink_[s] = fst_->dfnumber_[t];
    }
    fst_->flags_[s] |= fst_->flags_[t] & kCoAccess;
    acyclic_ = false;
    return true;
  }

  bool ForwardOrCrossArc(StateId s, const Arc& arc) {
    const StateId t = arc.nextstate;
    if (fst_->dfnumber_[t] < fst_->dfnumber_[s] &&
        (fst_->flags_[t] & kOnStack) &&
        fst_->dfnumber_[t] < fst_->lowlink_[s]) {
      fst_->lowlink_[s] = fst_->dfnumber_[t];
    }
    fst_->flags_[s] |= fst_->flags_[t] & kCoAccess;
    return true;
  }

  void FinishState(StateId s, StateId p, const Arc* /*arc*/) {
    std::vector<uint8_t>& flags = fst_->flags_;
    std::vector<StateId>& stack = fst_->scc_stack_;
    fst_->finished_.push_back(s);
    if (fst_->finals_[s] != Weight::Zero()) flags[s] |= kCoAccess;
    if (fst_->dfnumber_[s] == fst_->lowlink_[s]) {
      // s is the root of a component: the states above it on the stack.
      size_t i = stack.size();
      uint8_t coaccess = 0;
      StateId t;
      do {
        t = stack[--i];
        coaccess |= flags[t] & kCoAccess;
      } while (t != s);
      for (size_t j = i; j < stack.size(); ++j) {
        flags[stack[j]] = (flags[stack[j]] & ~kOnStack) | coaccess;
      }
      stack.resize(i);
    }
    if (p != kNoStateId) {
      flags[p] |= flags[s] & kCoAccess;
      if (fst_->lowlink_[s] < fst_->lowlink_[p]) {
        fst_->lowlink_[p] = fst_->lowlink_[s];
      }
    }
  }

  void FinishVisit() {}

 private:
  FastConnectFst* const fst_;
  StateId start_ = kNoStateId;
  int32_t visited_ = 0;
  bool acyclic_ = true;
};

void FastConnectFst::Connect() {
  SccSearch search(this);
  DfsVisit(*this, &search, AnyArcFilter<Arc>());
  // Without a start state the search visits nothing and nothing is removed.
  const bool has_start = start_ != kNoStateId;
  if (has_start) {
    const size_t num_states = counts_.size();
    newid_.resize(num_states);
    constexpr uint8_t kKept = SccSearch::kAccess | SccSearch::kCoAccess;
    for (size_t s = 0; s < num_states; ++s) {
      newid_[s] = (flags_[s] & kKept) == kKept ? 0 : -1;
    }
    Compact();
  }
  // The kept states, in the order the search left them, renumbered: the
  // search over the kept states alone leaves them in this order, since
  // every state reachable from a removed one is removed.
  top_order_.clear();
  if (has_start && search.acyclic()) {
    top_order_.assign(counts_.size(), kNoStateId);
    StateId position = static_cast<StateId>(counts_.size());
    for (const StateId s : finished_) {
      const StateId t = newid_[s];
      if (t != -1) top_order_[t] = --position;
    }
  }
  if (search.acyclic()) properties_ |= kAcyclic;
  properties_ |= kAccessible | kCoAccessible;
}

size_t FastConnectFst::NumInputEpsilons(StateId s) const {
  size_t n = 0;
  for (uint64_t i = 0; i < counts_[s]; ++i) {
    if (arcs_[states_[s] + i].ilabel == 0) ++n;
  }
  return n;
}

size_t FastConnectFst::NumOutputEpsilons(StateId s) const {
  size_t n = 0;
  for (uint64_t i = 0; i < counts_[s]; ++i) {
    if (arcs_[states_[s] + i].olabel == 0) ++n;
  }
  return n;
}

const std::string& FastConnectFst::Type() const {
  static const std::string* const type = new std::string("connectfst");
  return *type;
}

FastConnectFst::StateId FastConnectFst::AddState() {
  counts_.push_back(0);
  finals_.push_back(Weight::Zero());
  return static_cast<StateId>(counts_.size() - 1);
}

void FastConnectFst::AddArc(StateId s, const Arc& arc) {
  CHECK(static_cast<size_t>(s) + 1 >= states_.size())
      << "Arcs need to be added by increasing source state id.";
  while (states_.size() <= static_cast<size_t>(s)) {
    states_.push_back(static_cast<int32_t>(arcs_.size()));
  }
  ++counts_[s];
  arcs_.push_back(arc);
}

void FastConnectFst::DeleteStates(const std::vector<StateId>& dstates) {
  newid_.assign(counts_.size(), 0);
  for (const StateId s : dstates) newid_[s] = -1;
  Compact();
}

void FastConnectFst::Compact() {
  // Sized by the number of states: states after the last one that received
  // an arc are states without arcs (their offset is never read).
  const size_t num_states = counts_.size();
  int32_t next = 0;
  for (size_t s = 0; s < num_states; ++s) {
    if (newid_[s] != -1) newid_[s] = next++;
  }
  new_states_.clear();
  new_arcs_.clear();
  new_finals_.clear();
  new_counts_.clear();
  new_states_.reserve(next);
  new_finals_.reserve(next);
  new_counts_.reserve(next);
  for (size_t s = 0; s < num_states; ++s) {
    if (newid_[s] == -1) continue;
    new_states_.push_back(static_cast<int32_t>(new_arcs_.size()));
    new_finals_.push_back(finals_[s]);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < counts_[s]; ++i) {
      Arc arc = arcs_[states_[s] + i];
      const int32_t target = newid_[arc.nextstate];
      if (target == -1) continue;
      arc.nextstate = target;
      new_arcs_.push_back(arc);
      ++kept;
    }
    new_counts_.push_back(kept);
  }
  if (start_ != kNoStateId) start_ = newid_[start_];
  states_.swap(new_states_);
  arcs_.swap(new_arcs_);
  finals_.swap(new_finals_);
  counts_.swap(new_counts_);
}

void FastConnectFst::DeleteStates() {
  states_.clear();
  arcs_.clear();
  finals_.clear();
  counts_.clear();
  start_ = kNoStateId;
}

}  // namespace nlp_fst
