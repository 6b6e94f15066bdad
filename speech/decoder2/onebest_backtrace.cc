/*
 * Keeps one best history per trace as a chain of predecessor links, with traces pooled in chunk_
 * and listed from live_. Extend creates or reuses a trace, and Relax overwrites it only for a
 * cheaper path. GetLattice walks the chains back from the final traces and writes one arc per
 * link. Before Sweep, Mark must be called on each trace still in use, because Sweep frees the
 * unmarked ones.
 */
#include "speech/decoder2/onebest_backtrace.h"

#include <cstddef>

#include "base/logging.h"
#include "speech/decoder2/internal/lattice_generator.h"

namespace speech_decoder {

namespace {
constexpr int32_t kTracesPerBlock = 1024;
}  // namespace

OneBestBacktrace::OneBestBacktrace()
    : chunk_(static_cast<int32_t>(sizeof(Trace)), kTracesPerBlock) {}

OneBestBacktrace::~OneBestBacktrace() = default;

Trace* OneBestBacktrace::NewTrace(int32_t frame) {
  Trace* trace = static_cast<Trace*>(chunk_.Alloc());
  trace->next = nullptr;
  trace->frame = frame;
  // Starts high so that the first Relax with a cost below 1e20 takes effect.
  trace->cost = 1e20f;
  trace->graph_cost = 0;
  trace->predecessor = nullptr;
  trace->ilabel = -1;
  trace->olabel = -1;
  trace->next = live_;
  live_ = trace;
  return trace;
}

Trace* OneBestBacktrace::StartTrace(int32_t /*start_state*/) {
  return NewTrace(0);
}

// Both trace costs are totals from the start, while the graph_cost argument belongs to this arc
// alone. On equal costs the earlier path stays.
Trace* OneBestBacktrace::Relax(Trace* from, Trace* to, int32_t ilabel,
                               int32_t olabel, float graph_cost, float cost) {
  if (cost < to->cost) {
    to->cost = cost;
    to->predecessor = from;
    to->ilabel = ilabel;
    to->olabel = olabel;
    to->graph_cost = from->graph_cost + graph_cost;
  }
  return to;
}

bool OneBestBacktrace::GetLattice(const std::vector<Trace*>& finals,
                                  LatticeFst* lattice) {
  CHECK(lattice != NULL);
  if (finals.empty() || live_ == nullptr) return false;
  LatticeStateMap<Trace> states;
  std::vector<const Trace*> stack;
  for (const Trace* s : finals) {
    CHECK(s != nullptr);
    bool added = false;
    lattice->SetFinal(states.GetOrAdd(s, lattice, &added),
                      nlp_fst::StdLatticeWeight::One());
    // A trace seen before has been linked with its whole chain already;
    // linking it again would duplicate its arcs.
    if (added) stack.push_back(s);
    while (!stack.empty()) {
      const Trace* t = stack.back();
      stack.pop_back();
      const int32_t h = states.StateOf(t);
      const Trace* p = t->predecessor;
      if (p != nullptr) {
        bool new_state = false;
        const int32_t from_state = states.GetOrAdd(p, lattice, &new_state);
        if (new_state) stack.push_back(p);
        // Arc costs are differences of path totals. If t has cost 12 and graph cost 5, and p has 7
        // and 3, the arc gets graph 2 and acoustic 5 - 2 = 3.
        const float graph = t->graph_cost - p->graph_cost;
        const float acoustic = (t->cost - p->cost) - graph;
        lattice->AddArc(
            from_state,
            nlp_fst::StdLatticeArc(
                t->ilabel, t->olabel,
                nlp_fst::StdLatticeWeight(acoustic, graph, p->Frame(),
                                          t->Frame()),
                h));
      } else if (t->Frame() == 0) {
        SetLatticeStart(states.StateOf(t), lattice);
      }
    }
  }
  return true;
}

void OneBestBacktrace::Mark(Trace* trace) {
  // Stopping at a marked trace is enough, since the call that marked it went on down the chain.
  // The mark is a bit inside frame, which Sweep clears again.
  for (Trace* t = trace; t != nullptr && !t->IsMarked(); t = t->predecessor) {
    t->frame |= Trace::kMarkBit;
  }
}

// The beam is unused: a trace lives or dies by its mark alone. The link moves on only past a kept
// trace, and a dropped one is unlinked before its memory is freed.
void OneBestBacktrace::Sweep(float /*beam*/) {
  Trace** link = &live_;
  while (*link != nullptr) {
    Trace* trace = *link;
    if (trace->IsMarked()) {
      trace->frame &= Trace::kFrameMask;
      link = &trace->next;
    } else {
      *link = trace->next;
      chunk_.Free(trace);
    }
  }
}

void OneBestBacktrace::Clear() {
  chunk_.Clear();
  live_ = nullptr;
}

int32_t OneBestBacktrace::NumTraces() {
  int32_t n = 0;
  for (const Trace* t = live_; t != nullptr; t = t->next) ++n;
  return n;
}

Trace* OneBestWordBacktrace::Extend(Trace* from, Trace* to, int32_t ilabel,
                                    int32_t olabel, int32_t frame,
                                    float graph_cost, float cost) {
  if (to == nullptr) {
    // With no target trace, an arc without an output label shares the trace of its source, so
    // chains grow only at labelled arcs. A target passed in is relaxed whatever the label.
    if (olabel == 0) return from;
    to = NewTrace(frame);
  }
  return Relax(from, to, ilabel, olabel, graph_cost, cost);
}

Trace* OneBestPhoneBacktrace::Extend(Trace* from, Trace* to, int32_t ilabel,
                                     int32_t olabel, int32_t frame,
                                     float graph_cost, float cost) {
  // Unlike the word variant, this makes a trace even for olabel 0, so the input label of such an
  // arc is kept in the chain.
  if (to == nullptr) to = NewTrace(frame);
  return Relax(from, to, ilabel, olabel, graph_cost, cost);
}

REGISTER_BACKTRACE(ONEBEST_PHONEME, new OneBestPhoneBacktrace());
REGISTER_BACKTRACE(ONEBEST_WORD, new OneBestWordBacktrace());

}  // namespace speech_decoder
