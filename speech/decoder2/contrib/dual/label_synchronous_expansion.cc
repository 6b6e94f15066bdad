/*
 * Advances the beam search by one frame through repeated label steps. ProcessFrame calls Step,
 * which expands the current list, gathers blank successors in next_frame_ and passes the new
 * labels to Recombine, which merges duplicates and then runs RunEpsilonClosure. Those two share
 * the recombination map and the epsilon heap, so both must be filled before the closure starts.
 * When the steps end, next_frame_ becomes the new list.
 */
#include "speech/decoder2/contrib/dual/label_synchronous_expansion.h"

#include <algorithm>

#include "base/logging.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"

namespace speech_decoder {

LabelSynchronousExpansion::LabelSynchronousExpansion(const FstSearchParams& params,
                                                     const DualDecoderGraph* graph,
                                                     ModelStateSpace* model,
                                                     Backtrace* backtrace, Inspector* inspector,
                                                     const EpsilonWordSet* epsilon_words)
    : SearchStateExpansion(params, graph, model, backtrace, inspector, epsilon_words) {
  beam_histogram_.Init(params.histogram_scale(), params.histogram_buckets());
}

void LabelSynchronousExpansion::ResetStrategy() {
  epsilon_heap_.Clear();
  recombination_.clear();
  beam_histogram_.Clear();
  next_frame_.clear();
}

void LabelSynchronousExpansion::AddInitial(StateHyp* initial_state) {
  CHECK(initial_state != nullptr);
  if (!initial_state->graph_state->has_epsilon) return;
  CHECK(epsilon_heap_.Empty());
  recombination_.clear();
  // Entering the start hypothesis lets an epsilon path that returns to its state find it instead
  // of creating a second one.
  recombination_[HypKey(initial_state)] = initial_state;
  epsilon_heap_.Push(initial_state);
  RunEpsilonClosure(kDualInfinity);
}

void LabelSynchronousExpansion::CollectGarbage() {
  // Hypotheses waiting for the next frame are not on the linked list, so they are marked here
  // before the base class collects.
  for (StateHyp* hyp : next_frame_) MarkLive(hyp);
  SearchStateExpansion::CollectGarbage();
}

void LabelSynchronousExpansion::RunEpsilonClosure(float bound) {
  while (!epsilon_heap_.Empty()) {
    StateHyp* from = epsilon_heap_.Pop();
    for (fst::ArcIterator<nlp_fst::StdFst> aiter(fst(), from->graph_state->state); !aiter.Done();
         aiter.Next()) {
      const nlp_fst::StdArc& arc = aiter.Value();
      // Epsilon is label 0, so in a graph sorted by input label the first other label ends the
      // scan; an unsorted one needs every arc checked.
      if (arc.ilabel != 0) {
        if (ilabel_sorted_) break;
        continue;
      }
      const float weight = arc.weight.Value();
      float cost = from->cost + weight;
      if (!IsNoWordLabel(arc.olabel)) cost += word_pen_;
      if (!(cost < bound)) continue;
      // A missing key inserts a null pointer, filled in just below. The reference is good only
      // until the map's next insertion, which comes with a later arc.
      StateHyp*& target = recombination_[HypKey(from->model_state, arc.nextstate)];
      if (target == nullptr) {
        target = NewHyp(from->model_state, GetGraphState(arc.nextstate));
        Append(target);
      }
      Trace* token =
          backtrace_->Extend(from->token, target->token, 0, arc.olabel, frame_, weight, cost);
      if (!(token->cost < target->cost)) continue;
      target->token = token;
      target->cost = token->cost;
      if (!target->graph_state->has_epsilon) continue;
      // A target still in the heap only moves up for its lower cost; one already popped is pushed
      // again, so its arcs are retried from the better cost.
      if (target->closure_position >= 0) {
        epsilon_heap_.MoveUp(target);
      } else {
        epsilon_heap_.Push(target);
      }
    }
  }
}

void LabelSynchronousExpansion::ProcessFrame(const DecoderFrame& frame) {
  const int max_steps = std::min(model_->MaxLabelSteps(), kMaxLabelStepsPerFrame);
  const int min_steps = model_->MinLabelSteps();
  next_frame_.clear();
  for (int step = 0; step < max_steps && num_hyps() > 0; ++step) {
    // Every label step of a frame prices its labels on that frame's
    // encoder output.
    StartFrame(frame.index(), frame);
    if (Step(step >= min_steps)) break;
  }
  // Only hypotheses that took a blank go on to the next frame; whatever the last step left in the
  // list is dropped.
  ClearList();
  for (StateHyp* hyp : next_frame_) Append(hyp);
  next_frame_.clear();
  // The step that ends a frame has no frame end: a frame that is due for a
  // collection and ended at its first step collects here.
  if (CollectionDue() && last_collection_ != frame_index()) CollectGarbage();
}

bool LabelSynchronousExpansion::Step(bool may_end) {
  const int count = num_hyps();
  float beam = local_beam_;
  if (count > max_arcs_) {
    beam_histogram_.Clear();
    for (StateHyp* hyp = first_hyp(); hyp != nullptr; hyp = hyp->next) {
      beam_histogram_.Add(hyp->cost - best_cost_);
    }
    beam = std::min(local_beam_, beam_histogram_.Threshold(max_arcs_));
  }
  const float bound = best_cost_ + beam;
  best_cost_ = kDualInfinity;
  float best_loop = kDualInfinity;
  const size_t first_next = next_frame_.size();
  StateHyp* hyp = first_hyp();
  // Expansion appends to this same list, so the count taken at the start keeps new hypotheses from
  // being expanded in the step that made them.
  for (int i = 0; i < count; ++i, hyp = hyp->next) {
    if (!(hyp->cost <= bound)) continue;
    ExpandArcs(hyp, bound);
    if (StateHyp* loop = LoopHyp(hyp)) {
      next_frame_.push_back(loop);
      best_loop = std::min(best_loop, loop->cost);
    }
  }
  const int added = num_hyps() - count;
  const float limit = best_cost_ + local_beam_;
  size_t kept = first_next;
  // Blanks from earlier steps, before first_next, are not pruned again. Survivors are moved down
  // in order over the freed entries.
  for (size_t i = first_next; i < next_frame_.size(); ++i) {
    if (next_frame_[i]->cost > limit) {
      FreeHyp(next_frame_[i]);
    } else {
      next_frame_[kept++] = next_frame_[i];
    }
  }
  next_frame_.resize(kept);
  // With a best blank of 4.0 and a best_cost_ of 4.5 the frame may end, but not before the minimum
  // of steps. Adding nothing ends it regardless.
  if ((may_end && best_loop <= best_cost_) || added == 0) return true;

  // The old hypotheses are the first `count` entries, so removing that many from the front leaves
  // just the new ones.
  for (int i = 0; i < count; ++i) {
    CHECK(first_hyp() != nullptr);
    StateHyp* old = first_hyp();
    Unlink(old);
    FreeHyp(old);
  }
  Recombine(limit);
  EndFrame(bound);
  return false;
}

void LabelSynchronousExpansion::Recombine(float bound) {
  CHECK(epsilon_heap_.Empty());
  recombination_.clear();
  for (StateHyp* hyp = first_hyp(); hyp != nullptr;) {
    StateHyp* next = hyp->next;
    // A cost equal to the bound is dropped here, whereas Step keeps a blank whose cost equals the
    // same limit.
    if (!(hyp->cost < bound)) {
      Unlink(hyp);
      FreeHyp(hyp);
      hyp = next;
      continue;
    }
    auto [it, inserted] = recombination_.try_emplace(HypKey(hyp), hyp);
    if (inserted) {
      if (hyp->graph_state->has_epsilon) epsilon_heap_.Push(hyp);
    } else {
      StateHyp* kept = it->second;
      Trace* token = backtrace_->Extend(hyp->token, kept->token, 0, 0, frame_, 0, hyp->cost);
      kept->token = token;
      kept->cost = token->cost;
      // If the kept hypothesis cost 7.0 and its duplicate 5.0, it takes over the cheaper token, so
      // its place in the heap must be updated before the closure pops anything.
      if (kept->closure_position >= 0) epsilon_heap_.MoveUp(kept);
      Unlink(hyp);
      FreeHyp(hyp);
    }
    hyp = next;
  }
  RunEpsilonClosure(bound);
}

}  // namespace speech_decoder
