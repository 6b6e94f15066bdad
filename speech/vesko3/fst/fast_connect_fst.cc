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

void FastConnectFst::Connect() {
  std::vector<StateId> scc;
  std::vector<bool> access;
  std::vector<bool> coaccess;
  uint64 props = 0;
  SccVisitor<Arc> visitor(&scc, &access, &coaccess, &props);
  DfsVisit(*this, &visitor);
  std::vector<StateId> dstates;
  dstates.reserve(NumStates());
  for (StateId s = 0; s < static_cast<StateId>(access.size()); ++s) {
    if (!access[s] || !coaccess[s]) dstates.push_back(s);
  }
  DeleteStates(dstates);
  if (props & kAcyclic) properties_ |= kAcyclic;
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
  // Sized by the number of states: states after the last one that received
  // an arc are states without arcs (their offset is never read).
  const size_t num_states = counts_.size();
  newid_.assign(num_states, 0);
  for (const StateId s : dstates) newid_[s] = -1;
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
