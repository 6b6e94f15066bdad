/*
 * Wraps the rescored word lattice backtrace in inner_ and attaches to each trace it returns the
 * label set of one LM history. StartTrace and Extend let inner_ do the work first and then fill in
 * reachable, which IsReachable later searches for the mapped label of a graph state. The sets
 * belong to the reachability's cache, so Mark flags a set as in use before Sweep runs over both
 * the lattice and that cache.
 */
#include "speech/decoder2/internal/prospective_backtrace.h"

#include <algorithm>

#include "base/logging.h"

namespace speech_decoder {

ProspectiveBacktrace::ProspectiveBacktrace(RescoringComponents* rescoring,
                                           RescoringReachability* reachability,
                                           const FstTupleStateMapper* mapper)
    : mapper_(mapper), inner_(rescoring), reachability_(reachability) {
  CHECK(mapper != nullptr) << "'mapper' Must be non NULL";
  CHECK(rescoring != nullptr) << "'rescoring' Must be non NULL";
  CHECK(reachability != nullptr) << "'reachability' Must be non NULL";
}

Trace* ProspectiveBacktrace::StartTrace(int32_t start_state) {
  auto* state =
      static_cast<ProspectiveBacktraceState*>(inner_.StartTrace(start_state));
  CHECK(state->HasLatticeStates());
  const LmHistorySet& histories = *state->histories;
  CHECK_EQ(1, histories.NumHistories());
  state->reachable = reachability_->LabelSet(histories.histories()[0].lm_state);
  return state;
}

Trace* ProspectiveBacktrace::Extend(Trace* from, Trace* to, int32_t ilabel,
                                    int32_t olabel, int32_t frame,
                                    float graph_cost, float cost) {
  // The downcast holds because inner_ is instantiated with ProspectiveBacktraceState and allocates
  // its traces as that type. The set is chosen again on each arrival, since a second one can
  // change which history is cheapest.
  auto* t = static_cast<ProspectiveBacktraceState*>(
      inner_.Extend(from, to, ilabel, olabel, frame, graph_cost, cost));
  if (t->owns_histories) {
    // The set of the history with the cheapest lattice state, the first of
    // equal totals.
    const LmHistorySet& set = *t->histories;
    const LmHistory* best = nullptr;
    for (int32_t i = 0; i < set.count; ++i) {
      const LmHistory& h = set.histories()[i];
      if (best == nullptr || h.state->total < best->state->total) best = &h;
    }
    // An empty set has no best history; the null left here makes IsReachable answer false.
    t->reachable =
        best != nullptr ? reachability_->LabelSet(best->lm_state) : nullptr;
  } else {
    t->reachable = static_cast<ProspectiveBacktraceState*>(t->holder)->reachable;
  }
  return t;
}

void ProspectiveBacktrace::Mark(Trace* trace) {
  auto* t = static_cast<ProspectiveBacktraceState*>(trace);
  if (t != nullptr && t->reachable != nullptr) t->reachable->in_use = true;
  inner_.Mark(trace);
}

void ProspectiveBacktrace::Sweep(float) {
  inner_.Sweep(lattice_beam_);
  reachability_->Sweep();
}

void ProspectiveBacktrace::Clear() {
  inner_.Clear();
  reachability_->Clear();
}

int32_t ProspectiveBacktrace::ProspectiveMode() {
  // Mode 1 needs both a valid mapper and an enabled reachability.
  return mapper_->IsValid() && reachability_->enabled() ? 1 : 0;
}

bool ProspectiveBacktrace::IsReachable(Trace* trace, int32_t state) {
  const auto* t = static_cast<const ProspectiveBacktraceState*>(trace);
  if (t == nullptr || t->reachable == nullptr) return false;
  const int32_t label = mapper_->Map(state);
  if (label == 0) return false;
  const std::vector<int32_t>& labels = t->reachable->labels;
  // The search needs the labels in ascending order. With labels {2, 5, 9}, a state mapped to 5 is
  // reachable and one mapped to 4 is not.
  return std::binary_search(labels.begin(), labels.end(), label);
}

// The reachability's cache changes on lookups; the decoder lends it to the
// search, whose thread alone uses it.
static const bool register_prospective_backtrace = RegisterProspectiveBacktrace(
    FstSearchParams::RESCORED_WORD_LATTICE,
    [](RescoringComponents* components,
       const RescoringReachability* reachability,
       const FstTupleStateMapper* mapper) -> Backtrace* {
      return new ProspectiveBacktrace(
          components, const_cast<RescoringReachability*>(reachability),
          mapper);
    });

}  // namespace speech_decoder
