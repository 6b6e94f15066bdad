/*
 * Runs the dual search by delegating frames to a strategy object and reading its linked list of
 * hypotheses for results. Initialize validates the parameters, builds the strategy and prepares
 * the model state space; it must succeed before Reset and ProcessFrame, which abort without a
 * strategy. Reset or ResetToContext then seeds the strategy with one model state and one graph
 * state. GetResult and GetNBestOfKind turn the current hypotheses into traces without altering the
 * list.
 */
#include "speech/decoder2/contrib/dual/dual_search_space.h"

#include <algorithm>
#include <climits>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/decoder2/contrib/dual/best_first_state_expansion.h"
#include "speech/decoder2/contrib/dual/dual_search_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/basic_rnnt_model.h"
#include "speech/decoder2/contrib/dual/label_synchronous_expansion.h"
#include "speech/vesko3/core/enum_values.h"

namespace speech_decoder {

using vesko::EnumValueArrivedUnknown;

DualSearchSpace::DualSearchSpace(const DualDecoderGraph* graph)
    : SearchSpaceBase<DualDecoderGraph>(graph), model_(graph->model()->CreateStateSpace()) {}

DualSearchSpace::~DualSearchSpace() = default;

speech::Res DualSearchSpace::Initialize(const FstSearchParams& params) {
  const DualSearchParams& dual = params.GetExtension(DualSearchParams::id);
  // Search parameters may come from a session: a histogram without buckets,
  // or with buckets too small for a float, is refused here instead of
  // aborting the search.
  if (!(dual.max_model_cost() > 0)) {
    return speech::Res(INITIALIZATION_ERROR, "max_model_cost must be positive");
  }
  if (params.histogram_buckets() <= 0) {
    return speech::Res(INITIALIZATION_ERROR, "histogram_buckets must be positive");
  }
  const float buckets = static_cast<float>(params.histogram_buckets());
  // Division can underflow: the smallest positive float, about 1.4e-45, shared among 100 buckets
  // gives 0, a bucket without width.
  if (!(dual.max_model_cost() / buckets > 0)) {
    return speech::Res(INITIALIZATION_ERROR,
                       "max_model_cost is too small to share among histogram_buckets");
  }
  // A number outside the enumeration arrives among the unknown fields and
  // would read as BEST_FIRST.
  const bool strategy_known =
      !EnumValueArrivedUnknown(dual, DualSearchParams::kStrategyFieldNumber);
  switch (strategy_known ? dual.strategy() : DualSearchParams::UNKNOWN) {
    case DualSearchParams::BEST_FIRST:
      search_ = std::make_unique<BestFirstStateExpansion>(params, decoder_graph_, model_.get(),
                                                          backtrace_, inspector_,
                                                          epsilon_words_);
      break;
    case DualSearchParams::ALL_LABEL_SYNCHRONOUS:
      if (!(params.histogram_scale() > 0)) {
        return speech::Res(INITIALIZATION_ERROR, "histogram_scale must be positive");
      }
      if (!(params.histogram_scale() / buckets > 0)) {
        return speech::Res(INITIALIZATION_ERROR,
                           "histogram_scale is too small to share among histogram_buckets");
      }
      search_ = std::make_unique<LabelSynchronousExpansion>(
          params, decoder_graph_, model_.get(), backtrace_, inspector_, epsilon_words_);
      break;
    default:
      // Drops the strategy of an earlier Initialize, so that it cannot run on under refused
      // parameters.
      search_.reset();
      return speech::Res(INITIALIZATION_ERROR, "Unknown strategy");
  }
  sentence_end_label_ = params.sentence_end_label();
  sentence_end_ilabel_ = dual.sentence_end_ilabel();
  sentence_end_model_label_ = dual.sentence_end_model_label();
  // Comes before CheckLabels, which asks this state space for its label range.
  if (!model_->Init(params, score_cache_)) {
    return speech::Res(INITIALIZATION_ERROR, "ModelStateSpace::Init failed");
  }
  return CheckLabels(dual.traverse_all_arcs());
}

speech::Res DualSearchSpace::CheckLabels(bool traverse_all_arcs) const {
  // Graph and parameters come from the application's files: a label the
  // model lacks fails the session here rather than the model's check in the
  // middle of an utterance.
  const ModelStateSpace::LabelRange labels = model_->Labels();
  // Zero switches the label off, as in GetResult, so it needs no place in the model.
  if (sentence_end_model_label_ != 0 && !labels.Contains(sentence_end_model_label_)) {
    return speech::Res(INITIALIZATION_ERROR,
                       absl::StrCat("sentence_end_model_label ", sentence_end_model_label_, " ",
                                    DualLabelRangeText(labels.lowest, labels.end)));
  }
  // A lazily expanded graph is not walked, which would expand it whole; its
  // arcs are checked as the search takes them (GraphStatus).
  const nlp_fst::StdFst& fst = decoder_graph_->fst();
  // The false argument reads the stored property without computing anything.
  if (fst.Properties(fst::kExpanded, false) == 0) return speech::Res::OK();
  // Input epsilons (0) are graph arcs, never model labels; so is the
  // sentence-end input label, which is followed at the end of the utterance,
  // unless every arc is expanded with the model.
  const int graph_only = traverse_all_arcs ? 0 : sentence_end_ilabel_;
  int lowest = INT_MAX;
  int highest = INT_MIN;
  for (fst::StateIterator<nlp_fst::StdFst> s(fst); !s.Done(); s.Next()) {
    for (fst::ArcIterator<nlp_fst::StdFst> a(fst, s.Value()); !a.Done(); a.Next()) {
      const int label = a.Value().ilabel;
      if (label == 0 || label == graph_only) continue;
      lowest = std::min(lowest, label);
      highest = std::max(highest, label);
    }
  }
  // Still at their starting values, which means that no arc carries a model label.
  if (lowest > highest) return speech::Res::OK();
  // The labels form one range, so testing the two extremes covers those between. For a model with
  // labels 1 to 99, graph labels 5 to 120 report 120, while -3 to 50 pass the test of the highest
  // and report -3.
  const int outside = !labels.Contains(highest) ? highest : lowest;
  if (labels.Contains(outside)) return speech::Res::OK();
  return speech::Res(INITIALIZATION_ERROR,
                     absl::StrCat("the decoder graph's input labels reach ", outside, ", which ",
                                  DualLabelRangeText(labels.lowest, labels.end)));
}

speech::Res DualSearchSpace::GraphStatus() const {
  if (search_ != nullptr && !search_->graph_status().ok()) return search_->graph_status();
  return model_ == nullptr ? speech::Res() : model_->Failure();
}

void DualSearchSpace::Reset() {
  CHECK(search_ != nullptr);
  // The old hypotheses point to released traces from here until search_->Reset replaces them, so
  // nothing in between may read their tokens.
  backtrace_->Clear();
  model_->Reset();
  if (inspector_ != nullptr) inspector_->Reset();
  search_->Reset(model_->InitialState(), decoder_graph_->Start());
}

void DualSearchSpace::ResetToContext(int32_t n) {
  // The check against num_hyps keeps the walk below from running off the list.
  if (n < 0 || search_ == nullptr || n >= search_->num_hyps()) {
    LOG(ERROR) << "Cannot reset with context state: " << n;
    Reset();
    return;
  }
  StateHyp* hyp = search_->first_hyp();
  for (int32_t i = 0; i < n; ++i) hyp = hyp->next;
  // Both states are copied out because search_->Reset discards the hypothesis that holds them.
  const int model_state = hyp->model_state;
  const int32_t fst_state = hyp->graph_state->state;
  backtrace_->Clear();
  // Marking must precede the collection, or the state the search restarts from could be released
  // with the unused ones.
  model_->MarkActive(model_state);
  model_->CollectGarbage();
  if (inspector_ != nullptr) inspector_->Reset();
  search_->Reset(model_state, fst_state);
}

void DualSearchSpace::ProcessFrame(const DecoderFrame& frame) {
  CHECK(search_ != nullptr);
  search_->ProcessFrame(frame);
}

// Finds the cheapest final hypothesis and puts its trace at the front of entries; the rest are in
// no particular order. Closing a path extends a local copy of the token pointer with a null
// destination, so the hypotheses keep their own traces and costs and the search can continue
// afterwards.
bool DualSearchSpace::GetResult(bool close_paths, std::vector<Trace*>* entries,
                                float* best_cost, float* final_cost) {
  *best_cost = kDualInfinity;
  *final_cost = 0;
  if (search_ == nullptr) return false;
  const nlp_fst::StdFst& fst = decoder_graph_->fst();
  const int frame = search_->frame_index();
  Trace* best_final = nullptr;
  Trace* best_other = nullptr;
  float best_other_cost = kDualInfinity;
  for (StateHyp* hyp = search_->first_hyp(); hyp != nullptr; hyp = hyp->next) {
    Trace* token = hyp->token;
    float cost = hyp->cost;
    int32_t state = hyp->graph_state->state;
    if (close_paths) {
      if (sentence_end_model_label_ != 0) {
        int next_state = -1;
        float model_cost = 0;
        float extra_cost = 0;
        // When the model cannot take the label, the hypothesis goes on unchanged instead of being
        // dropped.
        if (model_->Expand(hyp->model_state, sentence_end_model_label_, &next_state,
                           &model_cost, &extra_cost)) {
          token = backtrace_->Extend(token, nullptr, sentence_end_model_label_, 0, frame,
                                     extra_cost, cost + model_cost);
          cost = token->cost;
        }
      }
      // A state that is already final needs no sentence-end arc. Otherwise the first matching arc
      // alone is followed, and its target may still be non-final, in which case the extended token
      // competes as best_other.
      if (sentence_end_ilabel_ != 0 && !decoder_graph_->IsFinal(state)) {
        for (fst::ArcIterator<nlp_fst::StdFst> aiter(fst, state); !aiter.Done(); aiter.Next()) {
          const nlp_fst::StdArc& arc = aiter.Value();
          if (arc.ilabel != sentence_end_ilabel_) continue;
          state = arc.nextstate;
          cost += arc.weight.Value();
          token = backtrace_->Extend(token, nullptr, arc.ilabel, arc.olabel, frame,
                                     arc.weight.Value(), cost);
          cost = token->cost;
          break;
        }
      }
    }
    // A trace of frame 0 has consumed no frame, so it does not count as a finished path even in a
    // final state.
    if (!decoder_graph_->IsFinal(state) || token->Frame() == 0) {
      // The fallback matters only while no final hypothesis has been found. The strict comparison
      // also keeps out infinite costs.
      if (best_final == nullptr && cost < best_other_cost) {
        best_other = token;
        best_other_cost = cost;
      }
      continue;
    }
    const float weight = decoder_graph_->FinalCost(state);
    Trace* candidate = token;
    float graph_cost = weight;
    // The final weight enters the trace only when paths are closed. For a cost of 10 and a final
    // weight of 2, closing gives a best cost of 12 and a final cost of 2; otherwise the best cost
    // stays 10, the final cost is reported as 2 and the ranking ignores it.
    if (close_paths) {
      candidate = backtrace_->Extend(token, nullptr, 0, sentence_end_label_, frame, weight,
                                     weight + cost);
      graph_cost = candidate->cost - cost;
    }
    if (best_final == nullptr) {
      best_final = candidate;
      *best_cost = candidate->cost;
      *final_cost = graph_cost;
    } else if (candidate->cost >= *best_cost) {
      entries->push_back(candidate);
    } else {
      // The dethroned best joins the others. Candidates costing 7, 5, 8, 6 leave 7, 8, 6 in
      // entries; the last push and swap then give 5, 8, 6, 7.
      entries->push_back(best_final);
      best_final = candidate;
      *best_cost = candidate->cost;
      *final_cost = graph_cost;
    }
  }
  if (best_final == nullptr) {
    if (close_paths) LOG(ERROR) << "No final state active";
    if (best_other == nullptr) return false;
    // The caller gets a trace despite the false result; entries gains nothing only when there was
    // no hypothesis of finite cost.
    entries->push_back(best_other);
    std::swap(entries->front(), entries->back());
    *best_cost = best_other_cost;
    return false;
  }
  entries->push_back(best_final);
  std::swap(entries->front(), entries->back());
  return true;
}

// Appends to `out` without clearing it, and adds nothing before Initialize or for n of zero or
// less.
void DualSearchSpace::GetNBestOfKind(int32_t n, NBestKind kind,
                                     std::vector<std::pair<Trace*, int32_t>>* out) {
  if (search_ == nullptr || n <= 0) return;
  std::vector<std::pair<Trace*, int32_t>> listed;
  int32_t index = 0;
  // The index also advances over hypotheses that the kind filters out. If the first of three is
  // skipped, the second is still listed as 1, the position ResetToContext walks to.
  for (StateHyp* hyp = search_->first_hyp(); hyp != nullptr; hyp = hyp->next, ++index) {
    const bool is_final = decoder_graph_->IsFinal(hyp->graph_state->state);
    if ((kind == kFinal && !is_final) || (kind == kNonFinal && is_final)) continue;
    listed.emplace_back(hyp->token, index);
  }
  // Stable, so that equal costs keep their list order and the cut at n is reproducible.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first->cost < b.first->cost; });
  if (static_cast<int32_t>(listed.size()) > n) listed.resize(n);
  out->insert(out->end(), listed.begin(), listed.end());
}

// Only the inspector is told; the hypotheses stay in place, so results can still be read.
void DualSearchSpace::Finalize() {
  if (inspector_ != nullptr) inspector_->Finalize();
}

int32_t DualSearchSpace::NumActiveStates() {
  return search_ == nullptr ? 0 : search_->num_hyps();
}

}  // namespace speech_decoder
