/*
 * Turns the backward-linked chain of traces behind a search result into time-ordered segments. The
 * walk hands each step to a callback, newest first, and the alignment builder reverses the list
 * afterwards; lattice building is left to the backtrace.
 */
#include "speech/decoder2/fst_search_result.h"

#include <algorithm>
#include <unordered_set>

#include "base/logging.h"

namespace speech_decoder {

bool WalkBacktraceSegments(
    const Trace* last,
    const std::function<void(const speech::Segment&)>& segment) {
  std::unordered_set<const Trace*> visited(193);
  const Trace* current = last;
  while (current != nullptr) {
    visited.insert(current);
    const Trace* p = current->predecessor;
    if (p == nullptr) return true;
    speech::Segment step;
    step.start = p->Frame();
    step.end = current->Frame();
    // Trace costs are running totals: going from cost 2.5, graph 1 to cost 6, graph 1.5 gives a
    // step of cost 3.5, lm 0.5 and am 3.
    step.cost = current->cost - p->cost;
    step.lm_cost = current->graph_cost - p->graph_cost;
    step.am_cost = step.cost - step.lm_cost;
    step.confidence = 0;
    step.ilabel = current->ilabel;
    step.olabel = current->olabel;
    segment(step);
    // Tested after delivery, so the step that closes a loop is still reported.
    if (visited.count(p) != 0) return false;
    current = p;
  }
  return true;
}

bool FstSearchResult::CreateAlignment(speech::Alignment* alignment) const {
  CHECK(alignment != nullptr);
  if (final_traces_.empty()) return false;
  const bool acyclic = WalkBacktraceSegments(
      final_traces_.front(),
      [alignment](const speech::Segment& step) { alignment->AddSegment(step); });
  if (!acyclic) LOG(ERROR) << "cyclic backtrace detected";
  std::vector<speech::Segment>* segments = alignment->mutable_segments();
  std::reverse(segments->begin(), segments->end());
  return true;
}

bool FstSearchResult::FstSearchResultCheckedBacktraceCall(
    LatticeFst* lattice) const {
  CHECK(backtrace_ != nullptr);
  return backtrace_->GetLattice(final_traces_, lattice);
}

}  // namespace speech_decoder
