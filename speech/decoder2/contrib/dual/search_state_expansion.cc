/*
 * Grows a linked list of hypotheses by adding graph weights and label-model costs to the cost of
 * an existing one, each step recorded as a token in the backtrace. Reset seeds the list; then a
 * derived strategy works on each frame between StartFrame and EndFrame, and hypotheses made from
 * graph arcs reach it through AddHyp. Hypotheses and graph records sit in deques, so pointers to
 * them hold while storage grows, and released ones are reused through free lists. EndFrame runs
 * the garbage collection, which starts from the hypotheses still in the list.
 */
#include "speech/decoder2/contrib/dual/search_state_expansion.h"

#include <climits>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder2/contrib/dual/dual_decoder_graph.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"

namespace speech_decoder {

// The upper bound is exclusive, so the text names end - 1: bounds 1 and 6 give "labels 1 to 5". A
// lowest label of INT_MIN means no lower limit, and then just the upper one is named.
std::string DualLabelRangeText(int lowest, int end) {
  if (lowest == 0) {
    return absl::StrCat("is not a label of the model: it has ", end, " labels (0 to ", end - 1,
                        ")");
  }
  if (lowest == INT_MIN) {
    return absl::StrCat("is not a label of the model: it takes labels below ", end);
  }
  return absl::StrCat("is not a label of the model: it takes labels ", lowest, " to ", end - 1);
}

SearchStateExpansion::SearchStateExpansion(const FstSearchParams& params,
                                           const DualDecoderGraph* graph,
                                           ModelStateSpace* model, Backtrace* backtrace,
                                           Inspector* inspector,
                                           const EpsilonWordSet* epsilon_words)
    : local_beam_(params.local_beam()),
      max_arcs_(params.max_arcs()),
      word_pen_(params.word_pen()),
      garbage_collect_interval_(params.garbage_collect_interval()),
      backtrace_(CHECK_NOTNULL(backtrace)),
      inspector_(inspector),
      epsilon_words_(CHECK_NOTNULL(epsilon_words)),
      graph_(CHECK_NOTNULL(graph)),
      fst_(&graph->fst()),
      ilabel_sorted_(graph->IsInputLabelSorted()),
      model_(CHECK_NOTNULL(model)) {
  const ModelStateSpace::LabelRange labels = model_->Labels();
  lowest_label_ = labels.lowest;
  label_end_ = labels.end;
  const DualSearchParams& dual = params.GetExtension(DualSearchParams::id);
  max_labels_ = dual.max_labels();
  traverse_all_arcs_ = dual.traverse_all_arcs();
  // The matcher serves the walk that starts from the model's labels; the walk over all arcs never
  // looks labels up.
  if (!traverse_all_arcs_) {
    matcher_.reset(fst_->InitMatcher(fst::MATCH_INPUT));
    // An FST type without a matcher of its own returns null here. SortedMatcher then searches the
    // arcs by input label, which relies on their being sorted by it.
    if (matcher_ == nullptr) {
      matcher_ = std::make_unique<fst::SortedMatcher<nlp_fst::StdFst>>(*fst_, fst::MATCH_INPUT);
    }
  }
  histogram_.Init(dual.max_model_cost(), params.histogram_buckets());
}

SearchStateExpansion::~SearchStateExpansion() = default;

void SearchStateExpansion::Reset(int model_state, int32_t fst_state) {
  best_cost_ = 0;
  frame_ = 0;
  running_total_ = 0;
  last_collection_ = -1;
  first_ = last_ = nullptr;
  num_hyps_ = 0;
  appended_.clear();
  unlinked_ = false;
  // The free list is emptied before every stored slot is put on it. Otherwise a slot that was
  // already free would be listed twice and handed out as two hypotheses.
  free_hyps_.clear();
  for (StateHyp& hyp : hyp_storage_) free_hyps_.push_back(&hyp);
  graph_states_.clear();
  free_graph_states_.clear();
  for (GraphState& record : graph_state_storage_) free_graph_states_.push_back(&record);
  ResetStrategy();
  StateHyp* initial = NewHyp(model_state, GetGraphState(fst_state));
  initial->token = backtrace_->StartTrace(fst_state);
  initial->token->cost = 0;
  initial->cost = 0;
  Append(initial);
  // The strategy is told last, when the hypothesis is in the list with its token and cost set.
  AddInitial(initial);
  if (inspector_ != nullptr) {
    inspector_->StartFrame(0, 0);
    ReportToInspector(false, kDualInfinity);
  }
}

void SearchStateExpansion::StartFrame(int frame_index, const DecoderFrame& frame) {
  model_->StartFrame(frame_index, &frame);
  frame_ = frame_index;
  if (inspector_ != nullptr) inspector_->StartFrame(frame_index, frame.time());
}

// The total is raised before the report so that it includes this frame. The report comes before
// the collection but already says whether one follows, and the model's frame ends last because
// collecting still calls the model.
void SearchStateExpansion::EndFrame(float bound) {
  running_total_ += num_hyps_;
  const bool collect = CollectionDue();
  if (inspector_ != nullptr) ReportToInspector(collect, bound);
  if (collect) CollectGarbage();
  model_->EndFrame();
}

void SearchStateExpansion::ReportToInspector(bool collecting, float bound) {
  if (inspector_->WantsSearchSpace()) {
    for (StateHyp* hyp = first_; hyp != nullptr; hyp = hyp->next) {
      inspector_->OnState(hyp->graph_state->state);
      inspector_->OnToken(hyp->token, hyp->cost);
    }
  }
  FrameSummary summary;
  summary.best_cost = best_cost_;
  // Hypotheses stand on graph states, not inside arcs, so there are no active arcs to count.
  summary.active_arcs = 0;
  summary.model_work_count = model_->WorkCount();
  summary.active_states = num_hyps_;
  summary.total_active_states = running_total_;
  summary.garbage_collected = collecting;
  summary.threshold = bound;
  summary.frame = frame_;
  inspector_->OnFrameSummary(summary);
  inspector_->FinalizeFrame();
}

void SearchStateExpansion::MarkLive(StateHyp* hyp) {
  hyp->graph_state->keep = true;
  model_->MarkActive(hyp->model_state);
  backtrace_->Mark(hyp->token);
}

// Everything live is marked before anything is freed. A hypothesis outside the list, such as a
// fresh one from LoopHyp, is not marked and so does not protect its token or its states.
void SearchStateExpansion::CollectGarbage() {
  last_collection_ = frame_;
  for (StateHyp* hyp = first_; hyp != nullptr; hyp = hyp->next) MarkLive(hyp);
  model_->CollectGarbage();
  backtrace_->Sweep(backtrace_->lattice_beam());
  for (auto it = graph_states_.begin(); it != graph_states_.end();) {
    GraphState* record = it->second;
    if (record->keep) {
      // The mark is cleared for the next collection; left set, it would keep the record after its
      // last hypothesis is gone.
      record->keep = false;
      ++it;
    } else {
      free_graph_states_.push_back(record);
      // The iterator moves on before the erase, which invalidates the erased position.
      graph_states_.erase(it++);
    }
  }
}

// The graph state stays the same because a blank takes no arc. The token is extended with both
// labels 0, and the caller decides whether to append the result or free it.
StateHyp* SearchStateExpansion::LoopHyp(StateHyp* hyp) {
  int next_state = -1;
  float cost = 0;
  float extra_cost = 0;
  if (!model_->Loop(hyp->model_state, &next_state, &cost, &extra_cost)) return nullptr;
  const float total = hyp->cost + cost;
  StateHyp* loop = NewHyp(next_state, hyp->graph_state);
  loop->token = backtrace_->Extend(hyp->token, nullptr, 0, 0, frame_, extra_cost, total);
  loop->cost = total;
  return loop;
}

// Both walks test the bound before the model's cost is known. With a hypothesis at 10 and a bound
// of 12.5, an arc of weight 2 is tried and one of weight 2.5 is not.
void SearchStateExpansion::ExpandArcs(StateHyp* hyp, float bound) {
  const int32_t state = hyp->graph_state->state;
  if (traverse_all_arcs_) {
    GraphState* record = hyp->graph_state;
    if (record->arcs_listed) {
      // ExpandArc may add graph records during this loop, but the deque keeps this record in
      // place, and GetGraphState returns a known state's record without touching its arcs.
      for (const nlp_fst::StdArc& arc : record->arcs) {
        if (arc.ilabel != 0 && hyp->cost + arc.weight.Value() < bound) ExpandArc(hyp, arc);
      }
      return;
    }
    // The first walk asks the graph for each arc between the expansions, as
    // every walk did before the arcs were kept, so that a dynamic graph
    // numbers the states and words it adds in the same order.
    record->arcs.clear();
    for (fst::ArcIterator<nlp_fst::StdFst> aiter(*fst_, state); !aiter.Done(); aiter.Next()) {
      const nlp_fst::StdArc arc = aiter.Value();
      record->arcs.push_back(arc);
      if (arc.ilabel != 0 && hyp->cost + arc.weight.Value() < bound) ExpandArc(hyp, arc);
    }
    // Set only after the walk has reached the last arc, so that a later walk finds the full list.
    record->arcs_listed = true;
    return;
  }
  if (!model_->GetCosts(hyp->model_state, &costs_)) return;
  histogram_.Clear();
  for (float cost : costs_) {
    // Pruned labels stay out of the histogram, so the threshold is drawn from labels the model
    // allows.
    if (cost < kDualInfinity) histogram_.Add(cost);
  }
  const float threshold = histogram_.Threshold(max_labels_);
  CHECK(matcher_ != nullptr);
  matcher_->SetState(state);
  int expanded = 0;
  // The count is checked between labels, not between arcs. With max_labels_ 3 and 2 expanded so
  // far, a label with 4 matching arcs can still bring the count to 6.
  for (int label = 1; label < static_cast<int>(costs_.size()) && expanded < max_labels_;
       ++label) {
    if (!(costs_[label] < threshold) || !matcher_->Find(label)) continue;
    for (; !matcher_->Done(); matcher_->Next()) {
      const nlp_fst::StdArc arc = matcher_->Value();
      if (hyp->cost + arc.weight.Value() < bound && ExpandArc(hyp, arc)) ++expanded;
    }
  }
}

// Returns true when a new hypothesis was made and passed to AddHyp. An arc outside the model's
// labels or pruned by the model leaves the list unchanged.
bool SearchStateExpansion::ExpandArc(StateHyp* hyp, const nlp_fst::StdArc& arc) {
  if (arc.ilabel < lowest_label_ || arc.ilabel >= label_end_) {
    // Only the first bad arc is recorded and logged; later ones are skipped silently and the
    // search goes on.
    if (graph_status_.ok()) {
      graph_status_ = speech::Res(
          INITIALIZATION_ERROR,
          absl::StrCat("decoder graph state ", hyp->graph_state->state,
                       " has an arc with input label ", arc.ilabel, ", which ",
                       DualLabelRangeText(lowest_label_, label_end_)));
      LOG(ERROR) << graph_status_.Message();
    }
    return false;
  }
  int next_state = -1;
  float model_cost = 0;
  float extra_cost = 0;
  if (!model_->Expand(hyp->model_state, arc.ilabel, &next_state, &model_cost, &extra_cost)) {
    return false;
  }
  const float weight = arc.weight.Value();
  float total = hyp->cost + weight + model_cost;
  // From cost 3, weight 0.5 and model cost 1.25 the total is 4.75; a word penalty of 0.5 makes it
  // 5.25 if the arc puts out a word.
  if (!IsNoWordLabel(arc.olabel)) total += word_pen_;
  StateHyp* next = NewHyp(next_state, GetGraphState(arc.nextstate));
  Append(next);
  next->token = backtrace_->Extend(hyp->token, nullptr, arc.ilabel, arc.olabel, frame_,
                                   extra_cost + weight, total);
  // Read back from the token, so that hypothesis and token agree whatever cost Extend stored.
  next->cost = next->token->cost;
  if (next->cost < best_cost_) best_cost_ = next->cost;
  AddHyp(next);
  return true;
}

GraphState* SearchStateExpansion::GetGraphState(int32_t fst_state) {
  // A new state gets a null entry here, and the reference lets the code below fill it without a
  // second lookup.
  GraphState*& record = graph_states_[fst_state];
  if (record != nullptr) return record;
  if (free_graph_states_.empty()) {
    graph_state_storage_.emplace_back();
    record = &graph_state_storage_.back();
  } else {
    record = free_graph_states_.back();
    free_graph_states_.pop_back();
  }
  record->state = fst_state;
  record->keep = false;
  record->has_epsilon = false;
  // A recycled record still holds the arcs of its former state; they must not be taken for this
  // one's.
  record->arcs_listed = false;
  record->arcs.clear();
  for (fst::ArcIterator<nlp_fst::StdFst> aiter(*fst_, fst_state); !aiter.Done(); aiter.Next()) {
    if (aiter.Value().ilabel == 0) {
      record->has_epsilon = true;
      break;
    }
    // In a sorted graph label 0 comes first, so one arc settles the question. An unsorted graph is
    // searched until an epsilon turns up.
    if (ilabel_sorted_) break;
  }
  return record;
}

StateHyp* SearchStateExpansion::NewHyp(int model_state, GraphState* graph_state) {
  StateHyp* hyp;
  if (free_hyps_.empty()) {
    hyp_storage_.emplace_back();
    hyp = &hyp_storage_.back();
  } else {
    // A reused slot is set back to its defaults, which clears old list links and heap positions.
    hyp = free_hyps_.back();
    free_hyps_.pop_back();
    *hyp = StateHyp();
  }
  hyp->model_state = model_state;
  hyp->graph_state = graph_state;
  return hyp;
}

void SearchStateExpansion::FreeHyp(StateHyp* hyp) { free_hyps_.push_back(hyp); }

void SearchStateExpansion::Append(StateHyp* hyp) {
  hyp->prev = last_;
  hyp->next = nullptr;
  if (last_ != nullptr) {
    last_->next = hyp;
  } else {
    first_ = hyp;
  }
  last_ = hyp;
  ++num_hyps_;
  if (!unlinked_) appended_.push_back(hyp);
}

// Takes the hypothesis out of the list but does not free it; that is left to the caller.
void SearchStateExpansion::Unlink(StateHyp* hyp) {
  if (hyp->prev != nullptr) {
    hyp->prev->next = hyp->next;
  } else {
    first_ = hyp->next;
  }
  if (hyp->next != nullptr) {
    hyp->next->prev = hyp->prev;
  } else {
    last_ = hyp->prev;
  }
  hyp->prev = hyp->next = nullptr;
  --num_hyps_;
  unlinked_ = true;
}

// After A, B and C are appended, all three are freed in one copy. Once B is unlinked the list is
// walked instead, because freeing from appended_ would release B here as well as wherever its
// caller frees it.
void SearchStateExpansion::ClearList() {
  if (unlinked_) {
    for (StateHyp* hyp = first_; hyp != nullptr;) {
      StateHyp* next = hyp->next;
      FreeHyp(hyp);
      hyp = next;
    }
  } else {
    free_hyps_.insert(free_hyps_.end(), appended_.begin(), appended_.end());
  }
  appended_.clear();
  unlinked_ = false;
  first_ = last_ = nullptr;
  num_hyps_ = 0;
}

}  // namespace speech_decoder
