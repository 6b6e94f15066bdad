// The in-memory word lattice that lattice backtraces grow while the search
// runs: pooled states (one per trace that ends a word) with lists of
// incoming arcs, pruned against the live tokens at every garbage
// collection.
//
// Path costs: a state holds the total, acoustic and graph cost of the best
// path that reaches it; an arc holds the difference between its
// destination's path cost on that arc and its source's path cost.
//
// Pruning (PruneLattice): the backtrace seeds the state of every live token
// with beta = -total; settling backwards from the seeds gives every state
// the cost of its best continuation to a live token relative to that
// token's cost, and states and arcs whose best path through them is not
// strictly within the beam are released.
#ifndef SPEECH_DECODER2_INTERNAL_WORD_LATTICE_CONSTRUCTION_H_
#define SPEECH_DECODER2_INTERNAL_WORD_LATTICE_CONSTRUCTION_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/decoder2/internal/lattice_generator.h"
#include "speech/decoder2/internal/mem_chunk.h"

namespace speech_decoder {

class WordLatticeBacktraceParams;

struct WordLatticeState {
  static constexpr int32_t kNotQueued = -1;
  static constexpr int32_t kSettled = -2;
  static constexpr int32_t kPruned = -3;

  WordLatticeState* next;  // live list or free list
  void* arcs;              // head of the incoming arcs (of the owner's type)
  int32_t frame;
  int32_t heap_index;
  float beta;
  float total;
  float acoustic;
  float graph;
};

// An incoming arc without an input label.
template <typename State>
struct LatticeArc {
  LatticeArc* next;
  State* source;
  int32_t olabel;
  float total;
  float acoustic;
  float graph;

  int32_t InputLabel() const { return olabel; }
  void SetInputLabel(int32_t) {}
};

// An incoming arc that keeps its input label.
struct InputLatticeArc {
  InputLatticeArc* next;
  WordLatticeState* source;
  int32_t olabel;
  float total;
  float acoustic;
  float graph;
  int32_t ilabel;

  int32_t InputLabel() const { return ilabel; }
  void SetInputLabel(int32_t label) { ilabel = label; }
};

using WordLatticeArc = LatticeArc<WordLatticeState>;

template <typename Arc>
Arc* FirstArc(const WordLatticeState* state) {
  return static_cast<Arc*>(state->arcs);
}

// A min-heap of states by total + beta; each state keeps its position.
class LatticePruneHeap {
 public:
  bool empty() const { return heap_.empty(); }
  void clear() { heap_.clear(); }

  // Inserts a state that is not queued, or moves a queued one up.
  void Push(WordLatticeState* s) {
    if (s->heap_index < 0) {
      s->heap_index = static_cast<int32_t>(heap_.size());
      heap_.push_back(s);
    }
    Up(s->heap_index);
  }

  WordLatticeState* Pop() {
    WordLatticeState* top = heap_.front();
    heap_.front() = heap_.back();
    heap_.front()->heap_index = 0;
    heap_.pop_back();
    if (!heap_.empty()) Down(0);
    top->heap_index = WordLatticeState::kNotQueued;
    return top;
  }

 private:
  static float Key(const WordLatticeState* s) { return s->total + s->beta; }
  void Place(int32_t i, WordLatticeState* s) {
    heap_[i] = s;
    s->heap_index = i;
  }
  void Up(int32_t i) {
    WordLatticeState* s = heap_[i];
    while (i > 0) {
      const int32_t parent = (i - 1) / 2;
      if (!(Key(s) < Key(heap_[parent]))) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, s);
  }
  void Down(int32_t i) {
    const int32_t n = static_cast<int32_t>(heap_.size());
    WordLatticeState* s = heap_[i];
    for (;;) {
      int32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Key(heap_[child + 1]) < Key(heap_[child])) ++child;
      if (!(Key(heap_[child]) < Key(s))) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, s);
  }

  std::vector<WordLatticeState*> heap_;
};

// A new state at the head of *live.
inline WordLatticeState* NewLatticeState(MemChunk* states,
                                         WordLatticeState** live,
                                         int32_t frame, float total,
                                         float acoustic, float graph) {
  auto* s = static_cast<WordLatticeState*>(states->Alloc());
  s->arcs = nullptr;
  s->frame = frame;
  s->heap_index = WordLatticeState::kNotQueued;
  s->beta = 1e20f;
  s->total = total;
  s->acoustic = acoustic;
  s->graph = graph;
  s->next = *live;
  *live = s;
  return s;
}

// A new arc pushed on the incoming list of `to`.
template <typename Arc>
Arc* NewLatticeArc(MemChunk* arcs, int32_t ilabel, int32_t olabel,
                   float total, float acoustic, float graph,
                   WordLatticeState* to, WordLatticeState* from) {
  Arc* a = static_cast<Arc*>(arcs->Alloc());
  a->source = from;
  a->olabel = olabel;
  a->total = total;
  a->acoustic = acoustic;
  a->graph = graph;
  a->SetInputLabel(ilabel);
  a->next = FirstArc<Arc>(to);
  to->arcs = a;
  return a;
}

// Queues a state for the next prune (its beta already set by the caller).
inline void SeedLatticeState(LatticePruneHeap* heap, WordLatticeState* s) {
  heap->Push(s);
}

// Prunes the states of *live and their arcs against the seeded states.
template <typename Arc>
void PruneLattice(float beam, LatticePruneHeap* heap, WordLatticeState** live,
                  MemChunk* states, MemChunk* arcs) {
  while (!heap->empty()) {
    WordLatticeState* s = heap->Pop();
    s->heap_index = WordLatticeState::kSettled;
    for (Arc* a = FirstArc<Arc>(s); a != nullptr; a = a->next) {
      WordLatticeState* q = a->source;
      if (q->heap_index == WordLatticeState::kSettled) continue;
      const float x = s->beta + a->total;
      if (q->beta > x) {
        q->beta = x;
        heap->Push(q);
      }
    }
  }
  for (WordLatticeState* s = *live; s != nullptr; s = s->next) {
    // A seeded state (excess 0 or less) stays even with a beam of 0 or
    // less: live traces still point at it.
    const float excess = s->total + s->beta;
    if (!(excess < beam) && excess > 0) {
      s->heap_index = WordLatticeState::kPruned;
    }
  }
  for (WordLatticeState* s = *live; s != nullptr; s = s->next) {
    const bool pruned = s->heap_index == WordLatticeState::kPruned;
    Arc** link = reinterpret_cast<Arc**>(&s->arcs);
    while (*link != nullptr) {
      Arc* a = *link;
      const WordLatticeState* q = a->source;
      if (pruned || q->heap_index == WordLatticeState::kPruned ||
          !(s->beta + a->total + q->total < beam)) {
        *link = a->next;
        arcs->Free(a);
      } else {
        link = &a->next;
      }
    }
  }
  WordLatticeState** link = live;
  while (*link != nullptr) {
    WordLatticeState* s = *link;
    if (s->heap_index == WordLatticeState::kPruned) {
      *link = s->next;
      states->Free(s);
    } else {
      s->heap_index = WordLatticeState::kNotQueued;
      s->beta = 1e20f;
      link = &s->next;
    }
  }
}

// Copies the part of a construction that leads to `final_state` into *fst,
// depth-first over incoming arcs; states already copied are not expanded
// again. arc_weight(arc, source, destination) gives the FST arc's weight.
// The state of frame 0 without incoming arcs becomes the start.
template <typename Arc, typename Fst, typename WeightFn>
void CopyLatticePaths(WordLatticeState* final_state,
                      LatticeStateMap<WordLatticeState>* states,
                      typename Fst::Arc::Weight final_weight,
                      const WeightFn& arc_weight, Fst* fst) {
  using FstArc = typename Fst::Arc;
  bool added = false;
  const int32_t f = states->GetOrAdd(final_state, fst, &added);
  fst->SetFinal(f, Plus(fst->Final(f), final_weight));
  if (!added) return;
  std::vector<const WordLatticeState*> stack = {final_state};
  while (!stack.empty()) {
    const WordLatticeState* t = stack.back();
    stack.pop_back();
    const int32_t to = states->StateOf(t);
    const Arc* a = FirstArc<Arc>(t);
    if (a == nullptr && t->frame == 0) SetLatticeStart(to, fst);
    for (; a != nullptr; a = a->next) {
      const WordLatticeState* u = a->source;
      bool is_new = false;
      const int32_t from = states->GetOrAdd(u, fst, &is_new);
      if (is_new) stack.push_back(u);
      fst->AddArc(from, FstArc(a->InputLabel(), a->olabel,
                               arc_weight(*a, *u, *t), to));
    }
  }
}

class WordLatticeGenerator;

// The construction a word lattice backtrace owns.
class WordLatticeConstructionInterface {
 public:
  virtual ~WordLatticeConstructionInterface() = default;
  // Releases every state and arc and frees all blocks.
  virtual void Clear() = 0;
  virtual WordLatticeState* AddState(int32_t frame, float total,
                                     float acoustic, float graph) = 0;
  // An arc into `to` from `from`; constructions without input labels drop
  // ilabel.
  virtual void AddArc(int32_t ilabel, int32_t olabel, float total,
                      float acoustic, float graph, WordLatticeState* to,
                      WordLatticeState* from) = 0;
  virtual void Seed(WordLatticeState* state) = 0;
  virtual void Prune(float beam) = 0;
  virtual int32_t NumStates() = 0;
  virtual std::unique_ptr<WordLatticeGenerator> CreateGenerator(
      const WordLatticeBacktraceParams& params) = 0;
};

template <typename Arc>
class WordLatticeConstruction : public WordLatticeConstructionInterface {
 public:
  static constexpr int32_t kRecordsPerBlock = 1024;

  WordLatticeConstruction()
      : states_(static_cast<int32_t>(sizeof(WordLatticeState)),
                kRecordsPerBlock),
        arcs_(static_cast<int32_t>(sizeof(Arc)), kRecordsPerBlock) {}

  void Clear() override {
    live_ = nullptr;
    states_.Clear();
    heap_.clear();
    arcs_.Clear();
  }
  WordLatticeState* AddState(int32_t frame, float total, float acoustic,
                             float graph) override {
    return NewLatticeState(&states_, &live_, frame, total, acoustic, graph);
  }
  void AddArc(int32_t ilabel, int32_t olabel, float total, float acoustic,
              float graph, WordLatticeState* to,
              WordLatticeState* from) override {
    NewLatticeArc<Arc>(&arcs_, ilabel, olabel, total, acoustic, graph, to,
                       from);
  }
  void Seed(WordLatticeState* state) override {
    SeedLatticeState(&heap_, state);
  }
  void Prune(float beam) override {
    PruneLattice<Arc>(beam, &heap_, &live_, &states_, &arcs_);
  }
  int32_t NumStates() override {
    int32_t n = 0;
    for (const WordLatticeState* s = live_; s != nullptr; s = s->next) ++n;
    return n;
  }
  std::unique_ptr<WordLatticeGenerator> CreateGenerator(
      const WordLatticeBacktraceParams& params) override;

 private:
  WordLatticeState* live_ = nullptr;
  MemChunk states_;
  LatticePruneHeap heap_;
  MemChunk arcs_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_WORD_LATTICE_CONSTRUCTION_H_
