// NbestFst for the standard and the lattice arc, instantiated once here.
#include "speech/portable/fst/nbest.h"

#include <algorithm>

#include "base/logging.h"

namespace nlp_fst {
namespace internal {

template <class A>
NbestFstImpl<A>::NbestFstImpl(const Fst<A>& fst, size_t max_path_nodes)
    : fst_(fst), max_path_nodes_(max_path_nodes) {
  const StateId start = fst_.Start();
  if (start == kNoStateId) return;

  // One final state F, reached from every final state by an epsilon arc that
  // carries its final weight.
  const StateId final_state = fst_.AddState();
  for (StateId s = 0; s < final_state; ++s) {
    const Weight final_weight = fst_.Final(s);
    if (final_weight == Weight::Zero()) continue;
    fst_.AddArc(s, A(0, 0, final_weight, final_state));
    fst_.SetFinal(s, Weight::Zero());
  }
  fst_.SetFinal(final_state, Weight::One());
  // Lattices usually come topologically sorted already; sorting them again
  // would only renumber the states to the same order.
  if (fst_.Properties(kTopSorted, true) != kTopSorted) CHECK(TopSort(&fst_));

  // Backward distances: the best weight from each state to F. The best
  // complete path is the start state's; only whether one exists matters here
  // (the root is never queued), so no forward pass is needed.
  num_states_ = fst_.NumStates();
  backward_.assign(num_states_, Weight::Zero());
  const StateId sorted_start = fst_.Start();
  for (StateId s = num_states_ - 1; s >= 0; --s) {
    const Weight final_weight = fst_.Final(s);
    if (final_weight != Weight::Zero()) backward_[s] = final_weight;
    for (ArcIterator<VectorFst<A>> aiter(fst_, s); !aiter.Done(); aiter.Next()) {
      const A& arc = aiter.Value();
      backward_[s] = Plus(backward_[s], Times(arc.weight, backward_[arc.nextstate]));
    }
  }
  best_ = backward_[sorted_start];
  if (!NbestLess(best_, Weight::Zero())) return;  // no successful path

  path_map_.reserve(193);
  root_trie_ = NewTrieNode(0);
  PathNode* root = &path_nodes_.emplace_back();
  root->trie = root_trie_;
  root->source = sorted_start;
  root->cost = Weight::One();
  root->priority = Times(Weight::One(), best_);
  root->heap_key = kTaken;
  Expand(root, sorted_start);
  SetStart(AddState());
}

template <class A>
typename NbestFstImpl<A>::TrieNode* NbestFstImpl<A>::NewTrieNode(Label label) {
  TrieNode* node = &trie_nodes_.emplace_back();
  node->label = label;
  node->id = next_trie_id_++;
  return node;
}

template <class A>
typename NbestFstImpl<A>::TrieNode* NbestFstImpl<A>::Child(TrieNode* parent,
                                                          Label label) {
  for (TrieNode* child = parent->first_child; child != nullptr;
       child = child->next_sibling) {
    if (child->label == label) return child;
  }
  TrieNode* child = NewTrieNode(label);
  child->next_sibling = parent->first_child;
  parent->first_child = child;
  return child;
}

template <class A>
void NbestFstImpl<A>::Expand(PathNode* node, StateId s) {
  for (ArcIterator<VectorFst<A>> aiter(fst_, s); !aiter.Done(); aiter.Next()) {
    const A& arc = aiter.Value();
    TrieNode* trie = arc.olabel == 0 ? node->trie : Child(node->trie, arc.olabel);
    const Weight cost = Times(node->cost, arc.weight);
    const Weight priority = Times(cost, backward_[arc.nextstate]);
    const std::pair<int, StateId> key(trie->id, arc.nextstate);
    auto it = path_map_.find(key);
    if (it != path_map_.end()) {
      PathNode* other = it->second;
      if (other->heap_key != kTaken && NbestLess(priority, other->priority)) {
        other->parent = node;
        other->arc = &arc;
        other->source = s;
        other->cost = cost;
        other->priority = priority;
        queue_.Update(other->heap_key, other);
      }
      continue;
    }
    PathNode* next = &path_nodes_.emplace_back();
    next->parent = node;
    next->trie = trie;
    next->source = s;
    next->arc = &arc;
    next->cost = cost;
    next->priority = priority;
    path_map_.emplace(key, next);
    next->heap_key = queue_.Insert(next);
  }
}

template <class A>
void NbestFstImpl<A>::ComputeNextPath(std::vector<A>* path) {
  if (path != nullptr) path->clear();
  while (!queue_.Empty()) {
    if (path_nodes_.size() > max_path_nodes_) {
      LOG(WARNING) << "n-best search stopped at its bound of " << max_path_nodes_
                   << " path nodes, " << NumArcs(0)
                   << " path(s) found: further paths are not searched";
      while (!queue_.Empty()) queue_.Pop();
      return;
    }
    PathNode* node = queue_.Pop();
    node->heap_key = kTaken;
    const StateId target = node->arc->nextstate;
    if (fst_.Final(target) != Weight::Zero()) {
      Materialize(node, path);
      return;
    }
    Expand(node, target);
  }
}

template <class A>
void NbestFstImpl<A>::Materialize(const PathNode* node, std::vector<A>* path) {
  // The node's arc leads to F: its weight is the final weight of the path's
  // last real state.
  const StateId end = AddState();
  SetFinal(end, node->arc->weight);
  // Arcs are met from the last to the first; `path` gets them in path order.
  if (path != nullptr) path->push_back(*node->arc);
  const PathNode* m = node->parent;
  if (m->arc == nullptr) {
    // A path without arcs (the start state is final) still needs its arc of
    // the start state, or every later path would be read one index early.
    AddArc(0, A(0, 0, Weight::One(), end));
    return;
  }
  StateId next = end;
  for (; m->arc != nullptr; m = m->parent) {
    const StateId source = m->parent->arc == nullptr ? 0 : AddState();
    AddArc(source, A(m->arc->ilabel, m->arc->olabel, m->arc->weight, next));
    if (path != nullptr) path->push_back(*m->arc);
    next = source;
  }
  if (path != nullptr) std::reverse(path->begin(), path->end());
}

template <class A>
bool NbestFstImpl<A>::GetPath(int n, std::vector<A>* parcs, Weight* weight,
                              bool final_weight_only) const {
  CHECK(parcs != nullptr);
  CHECK(weight != nullptr);
  CHECK(parcs->size() == 0);
  *weight = Weight::Zero();
  const StateId start = Start();
  if (start == kNoStateId || n < 0 || static_cast<size_t>(n) >= NumArcs(start)) {
    return false;
  }
  const A* arc = &this->GetState(start)->GetArc(n);
  parcs->push_back(*arc);
  *weight = arc->weight;
  StateId s = arc->nextstate;
  while (Final(s) == Weight::Zero()) {
    arc = &this->GetState(s)->GetArc(0);
    parcs->push_back(*arc);
    *weight = Times(*weight, arc->weight);
    s = arc->nextstate;
  }
  *weight = final_weight_only ? Final(s) : Times(*weight, Final(s));
  return true;
}

template class NbestFstImpl<StdArc>;
template class NbestFstImpl<StdLatticeArc>;

}  // namespace internal

template class NbestFst<StdArc>;
template class NbestFst<StdLatticeArc>;

}  // namespace nlp_fst
