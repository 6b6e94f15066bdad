/*
 * Keeps two heaps with different lifetimes. heap_ holds the hypotheses still to be expanded and
 * carries over to the next frame, while eps_heap_ is filled and emptied within a single epsilon
 * closure. ProcessFrame drains heap_ and sets next-frame hypotheses aside in next_, then frees the
 * old frame's list and admits the new ones through the beam, merging those with equal keys. Both
 * AddInitial and AddHyp queue a hypothesis together with everything that epsilon arcs reach from
 * it.
 */
#include "speech/decoder2/contrib/dual/best_first_state_expansion.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"

namespace speech_decoder {

BestFirstStateExpansion::BestFirstStateExpansion(const FstSearchParams& params,
                                                 const DualDecoderGraph* graph,
                                                 ModelStateSpace* model, Backtrace* backtrace,
                                                 Inspector* inspector,
                                                 const EpsilonWordSet* epsilon_words)
    : SearchStateExpansion(params, graph, model, backtrace, inspector, epsilon_words),
      max_expansions_(params.GetExtension(DualSearchParams::id).max_expansions()) {}

void BestFirstStateExpansion::ResetStrategy() {
  heap_.Clear();
  eps_heap_.Clear();
  next_frame_.clear();
}

void BestFirstStateExpansion::AddInitial(StateHyp* initial_state) {
  CHECK(initial_state != nullptr);
  heap_.Push(initial_state);
  if (initial_state->graph_state->has_epsilon) EpsilonClosure(initial_state);
}

// The push comes first because EpsilonClosure queues only the hypotheses it creates, not its
// source, and can then move the source up in heap_ if a cycle improves it.
void BestFirstStateExpansion::AddHyp(StateHyp* hyp) {
  heap_.Push(hyp);
  if (hyp->graph_state->has_epsilon) EpsilonClosure(hyp);
}

// Relaxes epsilon arcs cheapest first, keeping the model state and changing only the graph state.
// `reached` is local, so paths meeting in one graph state are joined within this closure only.
void BestFirstStateExpansion::EpsilonClosure(StateHyp* state_hyp) {
  CHECK(state_hyp->graph_state->has_epsilon);
  CHECK(eps_heap_.Empty());
  absl::flat_hash_map<int32_t, StateHyp*> reached;
  reached[state_hyp->graph_state->state] = state_hyp;
  std::vector<StateHyp*> added;
  eps_heap_.Push(state_hyp);
  while (!eps_heap_.Empty()) {
    StateHyp* from = eps_heap_.Pop();
    for (fst::ArcIterator<nlp_fst::StdFst> aiter(fst(), from->graph_state->state); !aiter.Done();
         aiter.Next()) {
      const nlp_fst::StdArc& arc = aiter.Value();
      if (arc.ilabel != 0) {
        // Label 0 sorts first, so in a sorted graph the first other label ends the epsilon arcs.
        if (ilabel_sorted_) break;
        continue;
      }
      const float weight = arc.weight.Value();
      float cost = from->cost + weight;
      if (!IsNoWordLabel(arc.olabel)) cost += word_pen_;
      // Written as a negation so that a NaN cost is dropped too, before the map gains an entry for
      // the state.
      if (!(cost < kDualInfinity)) continue;
      StateHyp*& target = reached[arc.nextstate];
      bool created = false;
      if (target == nullptr) {
        target = NewHyp(from->model_state, GetGraphState(arc.nextstate));
        created = true;
      }
      Trace* token =
          backtrace_->Extend(from->token, target->token, 0, arc.olabel, frame_, weight, cost);
      // Only a strict improvement goes on. With the target at 5.0, an arrival at 5.5 leaves its
      // trace at 5.0, and 5.0 < 5.0 fails. This also ends epsilon cycles of zero weight.
      if (!(token->cost < target->cost)) continue;
      target->token = token;
      target->cost = token->cost;
      if (created) {
        Append(target);
        added.push_back(target);
      }
      if (target->closure_position >= 0) {
        eps_heap_.MoveUp(target);
      } else if (target->graph_state->has_epsilon) {
        eps_heap_.Push(target);
      }
      if (target->heap_position >= 0) heap_.MoveUp(target);
      if (target->cost < best_cost_) best_cost_ = target->cost;
    }
  }
  // Queued only now, when the closure has settled their costs.
  for (StateHyp* hyp : added) heap_.Push(hyp);
}

void BestFirstStateExpansion::ProcessFrame(const DecoderFrame& frame) {
  StartFrame(frame.index(), frame);
  // Taken once, so improvements found during the frame do not tighten it.
  const float bound = best_cost_ + local_beam_;
  std::vector<NextHyp>& next = next_;
  next.clear();
  // The max_arcs cheapest next-frame costs as a max-heap: the expansion
  // stops once max_arcs of them lie at or below the heap's top, which is
  // when the costliest of them does (one comparison per pop instead of a
  // pass over every next-frame hypothesis).
  std::vector<float>& cheapest = cheapest_next_;
  cheapest.clear();
  const size_t kept = max_arcs_ > 0 ? static_cast<size_t>(max_arcs_) : 0;
  int expansions = 0;
  while (!heap_.Empty()) {
    // Must precede the next test, which would otherwise read the front of an empty vector. Without
    // a positive max_arcs_ nothing is carried into the next frame.
    if (kept == 0) break;
    // With max_arcs_ 2 and cheapest costs 3.0 and 4.5, a top of 4.5 stops the loop while a top of
    // 4.0 is still expanded. Entries with equal keys count separately here, as merging comes
    // later.
    if (cheapest.size() == kept && cheapest.front() <= heap_.TopCost()) break;
    if (max_expansions_ != 0 && expansions >= max_expansions_) break;
    StateHyp* hyp = heap_.Pop();
    if (StateHyp* loop = LoopHyp(hyp)) {
      next.push_back({HypKey(loop), loop->cost, loop});
      const float cost = loop->cost;
      // A NaN cost never counts as at or below the top.
      if (cost == cost) {
        if (cheapest.size() < kept) {
          cheapest.push_back(cost);
          std::push_heap(cheapest.begin(), cheapest.end());
        } else if (cost < cheapest.front()) {
          std::pop_heap(cheapest.begin(), cheapest.end());
          cheapest.back() = cost;
          std::push_heap(cheapest.begin(), cheapest.end());
        }
      }
    }
    ExpandArcs(hyp, bound);
    ++expansions;
  }

  // Every hypothesis left in the heap is in the list and freed with it.
  heap_.Discard();
  // The hypotheses in next_ are not in the list yet, so they survive this; appending them earlier
  // would free them.
  ClearList();
  next_frame_.clear();
  best_cost_ = kDualInfinity;
  for (const NextHyp& entry : next) {
    StateHyp* hyp = entry.hyp;
    const auto [it, inserted] = next_frame_.try_emplace(entry.key, hyp);
    if (inserted) {
      // The beam follows the best cost so far, so order matters: with local_beam_ 5 and costs 10,
      // 12, 16 the last is freed, but had 16 come first it would stay. Erasing the key keeps a
      // later duplicate from merging into freed memory.
      if (entry.cost >= best_cost_ + local_beam_) {
        next_frame_.erase(it);
        FreeHyp(hyp);
        continue;
      }
      Append(hyp);
      heap_.Push(hyp);
      if (entry.cost < best_cost_) best_cost_ = entry.cost;
    } else {
      Merge(hyp, it->second);
      FreeHyp(hyp);
    }
  }
  EndFrame(bound);
}

// Combines the non-graph parts through the model and takes the smaller graph part. For costs 10
// and 11 with graph parts 4 and 3, the model combines 6 and 8, and 3 is added to the result. The
// graph increments, here -1 and 0, bring both arrivals to that same graph part. Both carry the
// same total, so `into`, extended first, stays the predecessor.
void BestFirstStateExpansion::Merge(StateHyp* from, StateHyp* into) {
  const float from_graph = from->token->graph_cost;
  const float into_graph = into->token->graph_cost;
  const float model_cost = model_->CombineCosts(from->cost - from_graph, into->cost - into_graph);
  const float graph_cost = std::min(from_graph, into_graph);
  const float cost = model_cost + graph_cost;
  Trace* joined =
      backtrace_->Extend(into->token, nullptr, 0, 0, frame_, graph_cost - into_graph, cost);
  joined = backtrace_->Extend(from->token, joined, 0, 0, frame_, graph_cost - from_graph, cost);
  into->token = joined;
  into->cost = cost;
  heap_.MoveUp(into);
  if (cost < best_cost_) best_cost_ = cost;
}

}  // namespace speech_decoder
