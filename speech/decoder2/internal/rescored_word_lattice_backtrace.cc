/*
 * Builds a word lattice during the search by carrying a bounded set of LM histories from trace to
 * trace. Extend works from the trace that owns the source histories, offers each advanced history
 * to the target's set and adds a lattice arc for each one accepted. Traces live in chunk_ and on
 * the live_ list, their sets in history_chunk_ and the lattice states in construction_, so these
 * are emptied together. Init sizes the set records before any trace is made. For garbage
 * collection, Mark flags the traces to keep and seeds their lattice states, then Sweep frees the
 * rest and prunes the lattice.
 */
#include "speech/decoder2/internal/rescored_word_lattice_backtrace.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/decoder2/internal/prospective_backtrace.h"
#include "speech/decoder2/internal/word_lattice_generator.h"

namespace speech_decoder {

namespace {
constexpr int32_t kRecordsPerBlock = 1024;

// Heap order of a full set: the worst total on top.
bool CheaperHistory(const LmHistory& a, const LmHistory& b) {
  return a.state->total < b.state->total;
}
}  // namespace

template <typename T>
RescoredWordLatticeBacktraceTpl<T>::RescoredWordLatticeBacktraceTpl(
    RescoringComponents* components)
    : history_chunk_(std::make_unique<MemChunk>(
          static_cast<int32_t>(sizeof(LmHistorySet) + sizeof(LmHistory)),
          kRecordsPerBlock)),
      construction_(new WordLatticeConstruction<WordLatticeArc>),
      components_(components),
      chunk_(static_cast<int32_t>(sizeof(T)), kRecordsPerBlock) {}

template <typename T>
RescoredWordLatticeBacktraceTpl<T>::~RescoredWordLatticeBacktraceTpl() =
    default;

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::Init(const FstSearchParams& params) {
  params_ = params.GetExtension(WordLatticeBacktraceParams::id);
  use_input_labels_ = params_.use_input_labels();
  // At least one history is needed, because Offer reads the top entry of a full set.
  num_word_tokens_ = std::max<int32_t>(1, params.num_word_tokens());
  // The traces point into the histories and the construction replaced here.
  chunk_.Clear();
  live_ = nullptr;
  num_traces_ = 0;
  // Each record must hold num_word_tokens_ histories, so the pool is replaced whenever that number
  // is set. On a 64-bit build, 4 histories take 8 + 4 * 16 = 72 bytes.
  history_chunk_ = std::make_unique<MemChunk>(
      static_cast<int32_t>(sizeof(LmHistorySet) +
                           num_word_tokens_ * sizeof(LmHistory)),
      kRecordsPerBlock);
  if (use_input_labels_) {
    construction_.reset(new WordLatticeConstruction<InputLatticeArc>);
  } else {
    construction_.reset(new WordLatticeConstruction<WordLatticeArc>);
  }
}

template <typename T>
T* RescoredWordLatticeBacktraceTpl<T>::NewTrace(int32_t frame) {
  // Sweep and Clear give records back without running a destructor, so T must not own resources.
  T* trace = new (chunk_.Alloc()) T();
  trace->frame = frame;
  // This stands for "no arrival yet": Extend replaces it with the first total below 1e20.
  trace->cost = 1e20f;
  trace->graph_cost = 0;
  trace->predecessor = nullptr;
  trace->ilabel = -1;
  trace->olabel = -1;
  trace->owns_histories = false;
  trace->histories = nullptr;
  trace->holder = nullptr;
  trace->next = live_;
  live_ = trace;
  ++num_traces_;
  return trace;
}

template <typename T>
LmHistorySet* RescoredWordLatticeBacktraceTpl<T>::NewHistorySet() {
  auto* set = static_cast<LmHistorySet*>(history_chunk_->Alloc());
  set->count = 0;
  return set;
}

template <typename T>
Trace* RescoredWordLatticeBacktraceTpl<T>::StartTrace(int32_t) {
  // The cost is still 1e20 on return; the caller has to set the real start cost before extending,
  // since Extend subtracts it.
  T* trace = NewTrace(0);
  trace->owns_histories = true;
  trace->histories = NewHistorySet();
  LmHistory& h = trace->histories->histories()[0];
  h.state = construction_->AddState(0, 0, 0, 0);
  h.lm_state = components_ != nullptr && components_->rescoring_lm() != nullptr
                   ? components_->rescoring_lm()->InitialHistory()
                   : 0;
  h.pending = 0;
  trace->histories->count = 1;
  return trace;
}

// Keeps at most one entry per LM state and at most num_word_tokens_ entries. Heap order is kept
// only once the set is full, because only then is the worst entry needed.
template <typename T>
WordLatticeState* RescoredWordLatticeBacktraceTpl<T>::Offer(
    LmHistorySet* set, int32_t lm_state, const Weights& w, float pending,
    int32_t frame) {
  LmHistory* h = set->histories();
  const int32_t n = num_word_tokens_;
  for (int32_t i = 0; i < set->count; ++i) {
    if (h[i].lm_state != lm_state) continue;
    WordLatticeState* s = h[i].state;
    // On a tie or a dearer arrival the stored costs stay, but the state is still returned so that
    // the caller joins its arc to it.
    if (!(w.total < s->total)) return s;
    s->total = w.total;
    s->acoustic = w.acoustic;
    s->graph = w.graph;
    h[i].pending = pending;
    // The lowered entry can sit anywhere in the heap, so the order is rebuilt.
    if (set->count == n) std::make_heap(h, h + n, CheaperHistory);
    return s;
  }
  if (set->count < n) {
    WordLatticeState* s =
        construction_->AddState(frame, w.total, w.acoustic, w.graph);
    h[set->count++] = LmHistory{s, lm_state, pending};
    if (set->count == n) std::make_heap(h, h + n, CheaperHistory);
    return s;
  }
  // The arrival must beat the worst total strictly. With two places holding 6 and 8, a 7 replaces
  // the 8, while another 8 returns null and gets no arc.
  if (!(w.total < h[0].state->total)) return nullptr;
  WordLatticeState* s =
      construction_->AddState(frame, w.total, w.acoustic, w.graph);
  // pop_heap moves the worst entry to the last slot, where the new one overwrites it.
  std::pop_heap(h, h + n, CheaperHistory);
  h[n - 1] = LmHistory{s, lm_state, pending};
  std::push_heap(h, h + n, CheaperHistory);
  return s;
}

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::Materialize(T* trace) {
  T* prev_trace = static_cast<T*>(trace->holder);
  CHECK(prev_trace != nullptr);
  // Costs are split relative to the holder: from cost 3 and graph cost 2 to cost 4.25 and graph
  // cost 2.25, the graph part is 0.25 and the acoustic part 1.
  const float graph_diff = trace->graph_cost - prev_trace->graph_cost;
  const float acoustic_diff = (trace->cost - prev_trace->cost) - graph_diff;
  LmHistorySet* set = NewHistorySet();
  const LmHistorySet* from = prev_trace->histories;
  for (int32_t i = 0; i < from->count; ++i) {
    const LmHistory& e = from->histories()[i];
    WordLatticeState* prev_lattice_state = e.state;
    CHECK(prev_lattice_state != nullptr);
    WordLatticeState* s = construction_->AddState(
        trace->Frame(), prev_lattice_state->total + acoustic_diff + graph_diff,
        prev_lattice_state->acoustic + acoustic_diff,
        prev_lattice_state->graph + graph_diff);
    construction_->AddArc(0, 0, acoustic_diff + graph_diff, acoustic_diff,
                          graph_diff, s, prev_lattice_state);
    set->histories()[i] = LmHistory{s, e.lm_state, e.pending + graph_diff};
  }
  // Every total moved by the same amount: a heap stays a heap.
  set->count = from->count;
  trace->owns_histories = true;
  trace->histories = set;
  trace->holder = nullptr;
}

template <typename T>
Trace* RescoredWordLatticeBacktraceTpl<T>::Extend(Trace* from, Trace* to,
                                                  int32_t ilabel,
                                                  int32_t olabel,
                                                  int32_t frame, float graph,
                                                  float cost) {
  T* from_trace = static_cast<T*>(from);
  CHECK(from_trace != nullptr);
  // A holder is itself an owner of histories, so one step reaches the set however many silent arcs
  // lie between.
  T* predecessor = static_cast<T*>(from_trace->Holder());
  CHECK(predecessor != nullptr);
  CHECK(predecessor->HasLatticeStates());
  T* q = predecessor;
  const float path_graph = from_trace->graph_cost + graph;
  // Both differences run from the holder, not from from_trace, because the lattice arcs start at
  // the holder's states. With a holder at cost 3 and graph cost 2, a silent trace at graph cost
  // 2.25, an arc of graph cost 1 and cost 5.75, path_graph is 3.25, acoustic_since 1.5 and
  // graph_since 1.25.
  const float acoustic_since = (cost - path_graph) - (q->cost - q->graph_cost);
  const float graph_since = path_graph - q->graph_cost;
  // When input labels are used, an arc carrying one needs a lattice arc of its own and cannot
  // share the holder's set.
  const bool silent = olabel == 0 && (ilabel == 0 || !use_input_labels_);
  T* target = static_cast<T*>(to);
  float best_total = 1e20f;
  float best_graph = 0;
  bool any = false;
  // A self-loop gets a new trace, since updating from_trace in place could make it its own
  // predecessor.
  if (target == nullptr || target == from_trace) {
    target = NewTrace(frame);
    if (silent) {
      target->holder = q;
      best_total = cost;
      best_graph = path_graph;
      any = true;
    } else {
      target->owns_histories = true;
      target->histories = NewHistorySet();
    }
  } else if (!target->owns_histories) {
    // A shared set belongs to the holder, so the target needs its own copy before another arrival
    // is offered to it.
    Materialize(target);
  }
  if (target->owns_histories) {
    RescoringLm* lm =
        components_ != nullptr ? components_->rescoring_lm() : nullptr;
    const int32_t arc_ilabel = use_input_labels_ ? ilabel : 0;
    const LmHistorySet* source = q->histories;
    for (int32_t i = 0; i < source->count; ++i) {
      const LmHistory h = source->histories()[i];
      Weights w;
      float g;
      int32_t next = h.lm_state;
      float pending = 0;
      int32_t arc_olabel = olabel;
      int32_t arc_in = ilabel;
      if (olabel != 0) {
        // The LM sees the whole graph cost since the last word, including the pending part that
        // h.state->graph already contains; that part is taken off again below. With pending 0.25
        // and graph_since 1, c is 1.25, and if the LM makes it 2, g is 1.75.
        float c = graph_since + h.pending;
        if (lm != nullptr && components_->IsValid() &&
            !components_->Transition(h.lm_state, olabel, &c, &next)) {
          // A rejected word does not end the path: the history goes on from the fallback state.
          next = lm->FallbackHistory();
        }
        g = c - h.pending;
      } else {
        g = graph_since;
        pending = h.pending + graph_since;
        arc_in = arc_ilabel;
        arc_olabel = 0;
      }
      w.total = h.state->total + acoustic_since + g;
      w.acoustic = h.state->acoustic + acoustic_since;
      w.graph = h.state->graph + g;
      WordLatticeState* s =
          Offer(target->histories, next, w, pending, frame);
      if (s != nullptr) {
        construction_->AddArc(arc_in, arc_olabel, acoustic_since + g,
                              acoustic_since, g, s, h.state);
      }
      if (!any || w.total < best_total) {
        best_total = w.total;
        best_graph = w.graph;
        any = true;
      }
    }
  }
  // For a trace that owns histories this is the cheapest rescored total, not the cost argument. A
  // tie keeps the earlier predecessor and labels.
  if (any && best_total < target->cost) {
    target->predecessor = from_trace;
    target->ilabel = ilabel;
    target->olabel = olabel;
    target->cost = best_total;
    target->graph_cost = best_graph;
  }
  return target;
}

template <typename T>
bool RescoredWordLatticeBacktraceTpl<T>::GetLattice(
    const std::vector<Trace*>& finals, LatticeFst* lattice) {
  CHECK(lattice != nullptr);
  if (finals.empty() || live_ == nullptr) return false;
  std::unique_ptr<WordLatticeGenerator> generator =
      construction_->CreateGenerator(params_);
  for (Trace* final_trace : finals) {
    T* t = static_cast<T*>(final_trace);
    CHECK(t != nullptr);
    // A final trace needs lattice states at its own frame and cost, so one that shares a set gets
    // its own here, which changes the trace.
    if (!t->owns_histories) Materialize(t);
    for (int32_t i = 0; i < t->histories->count; ++i) {
      generator->AddFinalState(t->histories->histories()[i].state);
    }
  }
  return generator->Finish(params_, lattice, lattice_beam_);
}

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::SeedHistories(T* trace) {
  for (int32_t i = 0; i < trace->histories->count; ++i) {
    WordLatticeState* s = trace->histories->histories()[i].state;
    // Total plus beta is then 0 for each history of the trace, whatever its total.
    s->beta = -s->total;
    construction_->Seed(s);
  }
}

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::Mark(Trace* trace) {
  // The walk can stop at a marked trace, because whoever marked it went on through its
  // predecessors.
  for (Trace* t = trace; t != nullptr && !t->IsMarked(); t = t->predecessor) {
    t->frame |= Trace::kMarkBit;
  }
  T* t = static_cast<T*>(trace);
  if (t == nullptr) return;
  if (t->owns_histories) {
    SeedHistories(t);
  } else {
    CHECK(t->holder != nullptr);
    // The holder must outlive the traces that point to it, and its states need seeding in their
    // place. It owns its set, so the recursion ends there.
    Mark(t->holder);
  }
}

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::Sweep(float beam) {
  T** link = &live_;
  while (*link != nullptr) {
    T* trace = *link;
    if (trace->IsMarked()) {
      // Clearing the bit readies the survivors for the next round of marking.
      trace->frame &= Trace::kFrameMask;
      link = reinterpret_cast<T**>(&trace->next);
    } else {
      *link = static_cast<T*>(trace->next);
      // The trace is already unlinked and its set goes back first, because Free writes a link into
      // the first word of the record.
      if (trace->owns_histories) history_chunk_->Free(trace->histories);
      chunk_.Free(trace);
      --num_traces_;
    }
  }
  construction_->Prune(beam);
}

template <typename T>
void RescoredWordLatticeBacktraceTpl<T>::Clear() {
  chunk_.Clear();
  history_chunk_->Clear();
  live_ = nullptr;
  num_traces_ = 0;
  construction_->Clear();
  // The LM is reset only after the sets holding its state ids are gone.
  if (components_ != nullptr && components_->rescoring_lm() != nullptr) {
    components_->rescoring_lm()->Reset();
  }
}

// The member templates are defined in this source file, so each trace type in use must be
// instantiated here.
template class RescoredWordLatticeBacktraceTpl<
    RescoredWordLatticeBacktraceState>;
template class RescoredWordLatticeBacktraceTpl<ProspectiveBacktraceState>;

REGISTER_BACKTRACE(RESCORED_WORD_LATTICE,
                   new RescoredWordLatticeBacktrace(components));

}  // namespace speech_decoder
