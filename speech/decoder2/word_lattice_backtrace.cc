/*
 * Turns the search's arc arrivals into lattice states and arcs while keeping a best-path trace
 * chain. Traces come from chunk_ and hang on live_ through next; the states they point to belong
 * to construction_, so both are reset together. Extend receives path totals and stores differences
 * on arcs. Mark must run on the traces to keep before Sweep, which frees the unmarked ones, clears
 * the marks and prunes the construction.
 */
#include "speech/decoder2/word_lattice_backtrace.h"

#include "base/logging.h"
#include "speech/decoder2/internal/word_lattice_generator.h"

namespace speech_decoder {

namespace {
constexpr int32_t kTracesPerBlock = 1024;
}  // namespace

WordLatticeBacktrace::WordLatticeBacktrace()
    : chunk_(static_cast<int32_t>(sizeof(WordLatticeTrace)), kTracesPerBlock),
      construction_(new WordLatticeConstruction<WordLatticeArc>) {}

WordLatticeBacktrace::~WordLatticeBacktrace() = default;

void WordLatticeBacktrace::Init(const FstSearchParams& params) {
  params_ = params.GetExtension(WordLatticeBacktraceParams::id);
  use_input_labels_ = params_.use_input_labels();
  // The traces point into the construction being replaced.
  chunk_.Clear();
  live_ = nullptr;
  if (use_input_labels_) {
    construction_.reset(new WordLatticeConstruction<InputLatticeArc>);
  } else {
    construction_.reset(new WordLatticeConstruction<WordLatticeArc>);
  }
}

// Alloc hands back untyped memory, so every field is set here. The cost of 1e20 is a placeholder
// that Extend overwrites; StartTrace leaves it for its caller to replace.
WordLatticeTrace* WordLatticeBacktrace::NewTrace(int32_t frame) {
  auto* trace = static_cast<WordLatticeTrace*>(chunk_.Alloc());
  trace->frame = frame;
  trace->cost = 1e20f;
  trace->graph_cost = 0;
  trace->predecessor = nullptr;
  trace->ilabel = -1;
  trace->olabel = -1;
  trace->state = nullptr;
  trace->owns_state = false;
  trace->next = live_;
  live_ = trace;
  return trace;
}

Trace* WordLatticeBacktrace::StartTrace(int32_t /*start_state*/) {
  WordLatticeTrace* trace = NewTrace(0);
  trace->state = construction_->AddState(0, 0, 0, 0);
  trace->owns_state = true;
  return trace;
}

// With a path cost of 2.0, a graph cost of 0.5 and p at zero, the epsilon arc carries total 2.0,
// acoustic 1.5 and graph 0.5.
void WordLatticeBacktrace::OwnState(WordLatticeTrace* t) {
  WordLatticeState* p = t->state;
  WordLatticeState* own = construction_->AddState(
      t->Frame(), t->cost, t->cost - t->graph_cost, t->graph_cost);
  const float total = t->cost - p->total;
  const float graph = t->graph_cost - p->graph;
  construction_->AddArc(0, 0, total, total - graph, graph, own, p);
  t->state = own;
  t->owns_state = true;
}

Trace* WordLatticeBacktrace::Extend(Trace* from_trace, Trace* to_trace,
                                    int32_t ilabel, int32_t olabel,
                                    int32_t frame, float graph_cost,
                                    float cost) {
  auto* from = static_cast<WordLatticeTrace*>(from_trace);
  auto* to = static_cast<WordLatticeTrace*>(to_trace);
  // Strict comparison: on a tie the earlier arrival stays the best one.
  const bool better = to == nullptr || cost < to->cost;
  const float graph = from->graph_cost + graph_cost;
  const float acoustic = cost - graph;
  WordLatticeState* p = from->state;
  if (to == nullptr) {
    to = NewTrace(frame);
    if (olabel == 0 && (ilabel == 0 || !use_input_labels_)) {
      to->state = p;
      to->owns_state = false;
    } else {
      to->state = construction_->AddState(frame, cost, acoustic, graph);
      to->owns_state = true;
    }
  } else if (!to->owns_state) {
    // Must precede the update of to's costs below, because the epsilon arc for the first arrival
    // is computed from them.
    OwnState(to);
  }
  // Unless the new trace shares p, the arrival becomes an arc, even a second
  // arrival that emits nothing.
  if (to->owns_state) {
    // Differences are taken from state p, not from the trace, so costs gathered on silent arcs
    // since p are included. If from shares a zero-cost p with graph 0.5, an arrival at cost 3.0
    // with graph cost 0.1 gives total 3.0 and graph 0.6.
    const float total = cost - p->total;
    const float arc_graph = graph - p->graph;
    construction_->AddArc(ilabel, olabel, total, total - arc_graph, arc_graph,
                          to->state, p);
  }
  if (better) {
    to->predecessor = from;
    to->ilabel = ilabel;
    to->olabel = olabel;
    to->cost = cost;
    to->graph_cost = graph;
    if (to->owns_state) {
      to->state->total = cost;
      to->state->acoustic = acoustic;
      to->state->graph = graph;
    }
  }
  return to;
}

bool WordLatticeBacktrace::GetLattice(const std::vector<Trace*>& finals,
                                      LatticeFst* lattice) {
  CHECK(lattice != nullptr);
  // Tested before any final trace is read, since after Clear the caller's pointers refer to
  // released traces.
  if (finals.empty() || live_ == nullptr) return false;
  std::unique_ptr<WordLatticeGenerator> generator =
      construction_->CreateGenerator(params_);
  for (Trace* final_trace : finals) {
    auto* t = static_cast<WordLatticeTrace*>(final_trace);
    CHECK(t != nullptr);
    // Making the shared state final instead would lose the costs gathered since that state.
    if (!t->owns_state) OwnState(t);
    generator->AddFinalState(t->state);
  }
  return generator->Finish(params_, lattice, lattice_beam_);
}

void WordLatticeBacktrace::Mark(Trace* trace) {
  // A marked trace ends the walk, as its predecessors were marked with it.
  for (Trace* t = trace; t != nullptr && !t->IsMarked(); t = t->predecessor) {
    t->frame |= Trace::kMarkBit;
  }
  auto* t = static_cast<WordLatticeTrace*>(trace);
  if (t != nullptr && t->state != nullptr) {
    // Total plus beta is zero at each seed, so a marked trace's state is not penalised for its own
    // cost.
    t->state->beta = -t->state->total;
    construction_->Seed(t->state);
  }
}

void WordLatticeBacktrace::Sweep(float beam) {
  WordLatticeTrace** link = &live_;
  while (*link != nullptr) {
    WordLatticeTrace* trace = *link;
    if (trace->IsMarked()) {
      trace->frame &= Trace::kFrameMask;
      // Pointing at the link itself lets the head and later traces be unlinked the same way.
      link = reinterpret_cast<WordLatticeTrace**>(&trace->next);
    } else {
      *link = static_cast<WordLatticeTrace*>(trace->next);
      chunk_.Free(trace);
    }
  }
  construction_->Prune(beam);
}

void WordLatticeBacktrace::Clear() {
  chunk_.Clear();
  live_ = nullptr;
  construction_->Clear();
}

int32_t WordLatticeBacktrace::NumTraces() {
  int32_t n = 0;
  for (const Trace* t = live_; t != nullptr; t = t->next) ++n;
  return n;
}

REGISTER_BACKTRACE(WORD_LATTICE, new WordLatticeBacktrace());

}  // namespace speech_decoder
