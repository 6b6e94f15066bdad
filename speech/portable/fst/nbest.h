// nlp_fst::NbestFst: the best paths of an acyclic FST, best first, one per
// distinct output string (output labels with epsilons removed), found lazily.
//
// Each path found becomes a fresh branch 0 -> ... -> E of a tree-shaped output
// FST: path i is the i-th arc of the start state and the chain behind it, and
// E's final weight is the input's final weight of the path's last state.
// Callers either take each path from ComputeNextPath with an output vector, or
// compute one more path before reading path i with GetPath.
//
// The search is a best-first walk over (output-string trie node, input state)
// pairs with the exact backward distance as its heuristic, so only as many
// paths as asked for are computed. Paths whose totals are within 2^-10 of
// each other are equal to the queue and leave in heap order.
//
// The input must be acyclic (a cyclic input is a fatal error); it is copied,
// never modified. Copies share the implementation, which only grows. Not
// thread-safe: one caller at a time.
#ifndef SPEECH_PORTABLE_FST_NBEST_H_
#define SPEECH_PORTABLE_FST_NBEST_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {
namespace internal {

// The queue's order on path priorities: p before q when p's total cost is
// finite and lower than q's by more than 2^-10.
template <class Weight>
bool NbestLess(const Weight& p, const Weight& q) {
  constexpr float kDelta = 1.0f / 1024;
  const float pv = p.Value();
  const float qv = q.Value();
  if (pv > std::numeric_limits<float>::max()) return false;
  if (pv < qv + kDelta && qv < pv + kDelta) return false;
  return pv < qv;
}

template <class A>
class NbestFstImpl : public ::fst::internal::VectorFstImpl<VectorState<A>> {
 public:
  using Arc = A;
  using StateId = typename A::StateId;
  using Label = typename A::Label;
  using Weight = typename A::Weight;
  using Base = ::fst::internal::VectorFstImpl<VectorState<A>>;

  using Base::AddArc;
  using Base::AddState;
  using Base::Final;
  using Base::NumArcs;
  using Base::NumStates;
  using Base::SetFinal;
  using Base::SetStart;
  using Base::Start;

  // Paths are searched over at most max_path_nodes path nodes. Lattices
  // with many equal-cost prefixes of distinct outputs (flat weights, wide
  // fan-out) can otherwise make the best-first search expand exponentially
  // many of them before it completes a path; once the bound is reached a
  // WARNING names it and no further path is found.
  static constexpr size_t kDefaultMaxPathNodes = size_t{1} << 17;

  explicit NbestFstImpl(const Fst<A>& fst,
                        size_t max_path_nodes = kDefaultMaxPathNodes);

  NbestFstImpl(const NbestFstImpl&) = delete;
  NbestFstImpl& operator=(const NbestFstImpl&) = delete;

  // Adds the next best path to the output FST, or nothing when none is left.
  // With `path`, it is emptied and then holds the path's arcs from first to
  // last, followed by the arc (labels 0) that carries the path's final
  // weight; it stays empty when no path is left.
  void ComputeNextPath(std::vector<A>* path);

  // Reads path n of the output FST into the empty `parcs`; `weight` becomes
  // the path's weight, or only its final weight with `final_weight_only`.
  // False when path n has not been computed (or does not exist).
  bool GetPath(int n, std::vector<A>* parcs, Weight* weight,
               bool final_weight_only) const;

 private:
  struct TrieNode {
    TrieNode* first_child = nullptr;
    TrieNode* next_sibling = nullptr;
    Label label = 0;
    int id = 0;
  };

  struct PathNode {
    PathNode* parent = nullptr;
    TrieNode* trie = nullptr;
    StateId source = kNoStateId;
    const A* arc = nullptr;  // into fst_; none for the root
    Weight cost;
    Weight priority;
    int heap_key = -1;  // kTaken once popped
  };

  static constexpr int kTaken = -2;

  struct PathCompare {
    bool operator()(const PathNode* a, const PathNode* b) const {
      return NbestLess(a->priority, b->priority);
    }
  };

  TrieNode* NewTrieNode(Label label);
  TrieNode* Child(TrieNode* parent, Label label);
  void Expand(PathNode* node, StateId s);
  void Materialize(const PathNode* node, std::vector<A>* path);

  VectorFst<A> fst_;
  StateId num_states_ = 0;
  std::vector<Weight> backward_;
  Weight best_ = Weight::Zero();
  Heap<PathNode*, PathCompare> queue_;
  // The path node of each (output prefix, state) pair, and the child of each
  // (trie node id, label) pair: open-addressing tables, with no allocation
  // per entry.
  absl::flat_hash_map<std::pair<int, StateId>, PathNode*> path_map_;
  TrieNode* root_trie_ = nullptr;
  // Deques keep node addresses stable as they grow.
  std::deque<TrieNode> trie_nodes_;
  std::deque<PathNode> path_nodes_;
  int next_trie_id_ = 0;
  size_t max_path_nodes_;
};

}  // namespace internal

template <class A>
class NbestFst : public ImplToExpandedFst<internal::NbestFstImpl<A>> {
 public:
  using Arc = A;
  using StateId = typename A::StateId;
  using Weight = typename A::Weight;
  using Impl = internal::NbestFstImpl<A>;

  // See NbestFstImpl for the bound on the search.
  explicit NbestFst(const Fst<A>& fst,
                    size_t max_path_nodes = Impl::kDefaultMaxPathNodes)
      : ImplToExpandedFst<Impl>(std::make_shared<Impl>(fst, max_path_nodes)) {}

  // Shares the implementation; a safe (independent) copy is not supported.
  NbestFst(const NbestFst& fst, bool safe = false)
      : ImplToExpandedFst<Impl>(SharedImpl(fst, safe)) {}

  NbestFst* Copy(bool safe = false) const override {
    return new NbestFst(*this, safe);
  }

  void InitStateIterator(StateIteratorData<A>* data) const override {
    GetImpl()->InitStateIterator(data);
  }

  void InitArcIterator(StateId s, ArcIteratorData<A>* data) const override {
    GetImpl()->InitArcIterator(s, data);
  }

  void ComputeNextPath(std::vector<A>* path) { GetMutableImpl()->ComputeNextPath(path); }

  bool GetPath(int n, std::vector<A>* parcs, Weight* weight,
               bool final_weight_only) const {
    return GetImpl()->GetPath(n, parcs, weight, final_weight_only);
  }

 private:
  using ImplToFst<Impl, ExpandedFst<A>>::GetImpl;
  using ImplToFst<Impl, ExpandedFst<A>>::GetMutableImpl;
  using ImplToFst<Impl, ExpandedFst<A>>::GetSharedImpl;

  static std::shared_ptr<Impl> SharedImpl(const NbestFst& fst, bool safe) {
    if (safe) LOG(FATAL) << "NbestFst::Copy(true): reset is not yet implemented";
    return fst.GetSharedImpl();
  }
};

extern template class internal::NbestFstImpl<StdArc>;
extern template class internal::NbestFstImpl<StdLatticeArc>;
extern template class NbestFst<StdArc>;
extern template class NbestFst<StdLatticeArc>;

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_NBEST_H_
