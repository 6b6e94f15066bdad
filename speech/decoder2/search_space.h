// The search space: every active hypothesis of the frame-synchronous search
// over one decoder graph, advanced by one frame per ProcessFrame.
//
// AbstractSearchSpace is what the search driver (FstSearch) holds.
// SearchSpaceBase keeps the borrowed collaborators; BasicSearchSpace, over
// the score type S (int32_t or float), owns the initialisation, the reset
// and the frame loop, and leaves token storage and expansion to the
// families (the HMM-expanding SearchSpace).
//
// Costs: every cost stored in a token is relative to an offset, the sum of
// the per-frame best costs removed so far; backtraces, results and
// inspectors see absolute costs. Infinity is 1e20 for float and 10000000
// for int; every cost that includes an acoustic score saturates at
// infinity. The offset is a running sum over the whole utterance, so it is
// kept apart from the token ceiling: the int search holds it in 64 bits
// (a long utterance's sum passes 10000000 within seconds) and converts a
// trace's absolute cost back to a relative one without clamping the
// absolute cost at the token ceiling. Once the offset or the previous
// frame's best is infinite the search is dead and ignores frames until the
// next Reset.
#ifndef SPEECH_DECODER2_SEARCH_SPACE_H_
#define SPEECH_DECODER2_SEARCH_SPACE_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/common/status.h"
#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/decoder_frame.h"
#include "speech/decoder2/epsilon_words.h"
#include "speech/decoder2/frame_score_window.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/inspector.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

// What a search space borrows from its driver.
struct SearchCollaborators {
  speech::ScoreCacheInterface* score_cache = nullptr;
  Backtrace* backtrace = nullptr;
  FrameScoreWindow* frame_score_window = nullptr;
  const speech::HmmList* hmm_list = nullptr;
  const EpsilonWordSet* epsilon_words = nullptr;
};

class AbstractSearchSpace {
 public:
  virtual ~AbstractSearchSpace() = default;

  // New utterance: one start token at the graph's start state. Initialize
  // must have succeeded before.
  virtual void Reset() = 0;
  // Restarts the search from a state of the graph. No search space here
  // can carry a token over from one graph state: each starts anew, as Reset.
  virtual void RestartAt(int32_t state) { Reset(); }
  // Restarts the search from the n-th current hypothesis. A search space
  // that cannot carry a hypothesis over logs so and starts anew.
  virtual void ResetToContext(int32_t n) {
    LOG(ERROR) << "Cannot reset with context state: " << n;
    Reset();
  }
  virtual void ProcessFrame(const DecoderFrame& frame) = 0;
  // The first fault of the graph that the search met in a state it expanded
  // lazily (a graph that is not expanded is checked state by state as the
  // search reaches it, not at Init); OK while there is none. The faulty
  // state is searched as a dead end.
  virtual speech::Res GraphStatus() const { return speech::Res(); }
  // The result traces (best first) into *entries, the best cost and the part
  // of it the final weight contributed; true when they end in final states.
  virtual bool GetResult(bool close_paths, std::vector<Trace*>* entries,
                         float* best_cost, float* final_cost) = 0;
  // At most n cheapest state tokens, as a max-heap on cost (not sorted).
  virtual void GetNBest(int32_t n, bool include_final_states,
                        std::vector<std::pair<Trace*, int32_t>>* out) = 0;
  virtual void Finalize() = 0;
  // Drops every token whose word history does not begin with `words`.
  virtual void KeepHypothesesWithWordPrefix(
      const std::vector<int32_t>& words) = 0;
  virtual speech::Res Initialize(const FstSearchParams& params) = 0;
  virtual int32_t NumActiveStates() = 0;

  virtual void SetCollaborators(const SearchCollaborators& collaborators) = 0;
  virtual void SetInspector(Inspector* inspector) = 0;
};

// Value of infinity, saturation and conversions per score type.
template <typename S>
struct ScoreTraits;

template <>
struct ScoreTraits<float> {
  static constexpr float kInfinity = 1e20f;
  using Offset = float;
  static constexpr Offset kOffsetInfinity = kInfinity;
  static float Saturate(float x) { return x < kInfinity ? x : kInfinity; }
  static Offset SaturateOffset(Offset x) { return Saturate(x); }
  static float FromFloat(float x) { return x; }
  // The cost relative to offset of a trace's absolute cost.
  static float Relative(float absolute, Offset offset) { return absolute - offset; }
  static float Scale(float x, int32_t scale) {
    return x * static_cast<float>(scale);
  }
  static float Score(speech::ScoreCacheInterface* cache, int32_t frame,
                     int32_t state) {
    return cache->GetScore(frame, state);
  }
};

template <>
struct ScoreTraits<int32_t> {
  static constexpr int32_t kInfinity = 10000000;
  using Offset = int64_t;
  static constexpr Offset kOffsetInfinity = int64_t{1} << 62;
  static int32_t Saturate(int32_t x) { return x < kInfinity ? x : kInfinity; }
  static Offset SaturateOffset(Offset x) {
    return x < kOffsetInfinity ? x : kOffsetInfinity;
  }
  // Truncation toward zero; values beyond infinity (and NaN) clamp to it.
  static int32_t FromFloat(float x) {
    if (!(x < static_cast<float>(kInfinity))) return kInfinity;
    if (x <= -static_cast<float>(kInfinity)) return -kInfinity;
    return static_cast<int32_t>(x);
  }
  static int32_t Scale(float x, int32_t scale) {
    return FromFloat(x * static_cast<float>(scale));
  }
  // The absolute cost truncated toward zero less the offset, clamped to
  // [-infinity, infinity]; an absolute cost at or above 1e20 (or NaN) is
  // infinity.
  static int32_t Relative(float absolute, Offset offset) {
    if (!(absolute < 1e20f)) return kInfinity;
    const double relative =
        std::trunc(static_cast<double>(absolute)) - static_cast<double>(offset);
    if (relative >= kInfinity) return kInfinity;
    if (relative <= -kInfinity) return -kInfinity;
    return static_cast<int32_t>(relative);
  }
  static int32_t Score(speech::ScoreCacheInterface* cache, int32_t frame,
                       int32_t state) {
    return cache->GetIntegerScore(frame, state);
  }
};

template <typename G>
class SearchSpaceBase : public AbstractSearchSpace {
 public:
  explicit SearchSpaceBase(const G* graph) : decoder_graph_(graph) {}

  void SetCollaborators(const SearchCollaborators& c) override {
    score_cache_ = c.score_cache;
    frame_score_window_ = c.frame_score_window;
    backtrace_ = c.backtrace;
    hmm_list_ = c.hmm_list;
    epsilon_words_ = c.epsilon_words;
  }
  void SetInspector(Inspector* inspector) override { inspector_ = inspector; }

 protected:
  speech::ScoreCacheInterface* score_cache_ = nullptr;
  FrameScoreWindow* frame_score_window_ = nullptr;
  Backtrace* backtrace_ = nullptr;
  const speech::HmmList* hmm_list_ = nullptr;
  const EpsilonWordSet* epsilon_words_ = nullptr;
  Inspector* inspector_ = nullptr;
  const G* decoder_graph_;
};

template <typename G, typename S>
class BasicSearchSpace : public SearchSpaceBase<G> {
 public:
  using Traits = ScoreTraits<S>;
  using Offset = typename Traits::Offset;
  static constexpr S kInfinity = Traits::kInfinity;

  explicit BasicSearchSpace(const G* graph) : SearchSpaceBase<G>(graph) {}

  void Reset() override;
  void ProcessFrame(const DecoderFrame& frame) override;
  bool GetResult(bool close_paths, std::vector<Trace*>* entries,
                 float* best_cost, float* final_cost) override {
    return CollectResultTokens(close_paths, entries, best_cost, final_cost);
  }
  void Finalize() override {
    if (this->inspector_ != nullptr) this->inspector_->Finalize();
  }
  speech::Res Initialize(const FstSearchParams& params) override;

  // Read-outs for tests and tools.
  bool initialized() const { return initialized_; }
  int32_t current_frame() const { return current_frame_; }
  Offset offset() const { return offset_; }
  S beam() const { return beam_; }
  S next_penalty() const { return next_penalty_; }
  S loop_penalty() const { return loop_penalty_; }
  S word_penalty() const { return word_penalty_; }
  S state_penalty() const { return state_penalty_; }
  int32_t active_arcs() const { return active_arcs_; }
  int32_t total_active_arcs() const { return total_active_arcs_; }

 protected:
  virtual speech::Res InitFromParams(const FstSearchParams& params,
                                     S scale) = 0;
  virtual void BeginFrame() {}
  virtual void Clear() = 0;
  virtual void AddStartToken(int32_t state, Trace* trace) = 0;
  virtual S ComputeThreshold(int32_t active, S beam, S previous_best) = 0;
  virtual int32_t ExpandEmitting(S threshold) = 0;
  virtual void ExpandArcEnds(S threshold) = 0;
  virtual void ExpandEpsilons(S threshold) = 0;
  virtual void CollectGarbage() = 0;
  virtual bool CollectResultTokens(bool close_paths,
                                   std::vector<Trace*>* entries,
                                   float* best_cost, float* final_cost) = 0;
  virtual void WalkForInspector(Inspector* inspector) = 0;

  // The inspector's end-of-frame sequence.
  void ReportFrameEnd(S threshold, bool garbage_collected);

  // Finishes a record whose arcs were just taken from the graph: whether it
  // has input-epsilon arcs, and, where its arcs live in the FST itself (no
  // iterator object, no cache reference), the state's span, so that the
  // state's next record need not ask the FST again.
  // Gives a new record the arcs its state's span learnt from an earlier
  // record; false when the span is absent or has learnt nothing yet.
  template <typename Record, typename Span>
  static bool TakeLearntArcs(Record* record, const Span* span) {
    if (span == nullptr || span->num_arcs < 0) return false;
    using RecordArc = std::remove_cv_t<std::remove_pointer_t<decltype(record->arcs.arcs)>>;
    record->arcs.arcs = static_cast<const RecordArc*>(span->arcs);
    record->arcs.narcs = static_cast<size_t>(span->num_arcs);
    record->num_arcs = span->num_arcs;
    record->has_input_epsilons = span->has_input_epsilons;
    return true;
  }

  template <typename Record, typename Span>
  void LearnArcs(Record* record, Span* span) const {
    if (record->num_arcs > 0) {
      if (this->ilabel_sorted_) {
        record->has_input_epsilons = record->ArcAt(0).ilabel == 0;
      } else {
        for (int32_t a = 0; a < record->num_arcs; ++a) {
          if (record->ArcAt(a).ilabel == 0) {
            record->has_input_epsilons = true;
            break;
          }
        }
      }
    }
    if (span != nullptr && record->arcs.base == nullptr &&
        record->arcs.ref_count == nullptr) {
      span->arcs = record->arcs.arcs;
      span->num_arcs = record->num_arcs;
      span->has_input_epsilons = record->has_input_epsilons;
    }
  }

  // How many graph states get a direct slot in the state table: all of an
  // expanded FST's up to 4 Mi states (at most 96 MB of slots), none of a
  // lazy FST's, whose count is unknown.
  int32_t DirectIndexStates() const {
    using F = typename G::FstType;
    const F& fst = this->decoder_graph_->fst();
    if (fst.Properties(fst::kExpanded, false) == 0) return 0;
    const auto states =
        static_cast<const fst::ExpandedFst<typename F::Arc>&>(fst).NumStates();
    constexpr int64_t kMaxDirectStates = int64_t{1} << 22;
    return states <= kMaxDirectStates ? static_cast<int32_t>(states) : 0;
  }

  int32_t max_arcs_ = 0;
  int32_t min_arcs_ = 0;
  S beam_ = 0;
  S word_penalty_ = 0;
  S state_penalty_ = 0;
  S loop_penalty_ = 0;
  S next_penalty_ = 0;
  bool activate_with_lm_ = true;
  bool epsilon_prune_ = true;
  bool require_final_ = false;
  int32_t sentence_end_label_ = 0;
  int32_t garbage_collect_interval_ = 0;
  bool ilabel_sorted_ = false;
  bool initialized_ = false;
  int32_t current_frame_ = 0;
  S frame_best_ = 0;
  Offset offset_ = 0;
  S previous_best_ = 0;
  int32_t active_arcs_ = 0;
  int32_t total_active_arcs_ = 0;
};

namespace search_space_internal {

// The integer search adds graph weights to integer costs as they are, so a
// graph for an integer cache carries its weights at the cache's scale
// (integerized). One whose finite weights, some not zero, are all below one
// unit of cost at that scale most likely was not: its word costs count
// 1/scale of their value. Warns so; lazily expanded graphs are not walked.
template <typename F>
void WarnOnGraphBelowIntegerScale(const F& graph, int32_t scale) {
  if (graph.Properties(fst::kExpanded, false) == 0) return;
  const auto zero = F::Arc::Weight::Zero();
  bool nonzero = false;
  auto below = [&](const typename F::Arc::Weight& w) {
    if (w == zero) return true;
    const float v = std::fabs(w.Value());
    if (v > 0) nonzero = true;
    return v < static_cast<float>(scale);
  };
  for (fst::StateIterator<F> s(graph); !s.Done(); s.Next()) {
    if (!below(graph.Final(s.Value()))) return;
    for (fst::ArcIterator<F> a(graph, s.Value()); !a.Done(); a.Next()) {
      if (!below(a.Value().weight)) return;
    }
  }
  if (!nonzero) return;
  LOG(WARNING) << "integer search: every weight of the decoder graph is below one unit of "
                  "cost at the score cache's scale of "
               << scale << "; the graph's weights count 1/" << scale
               << " of their value unless it is integerized at that scale";
}

}  // namespace search_space_internal

template <typename G, typename S>
speech::Res BasicSearchSpace<G, S>::Initialize(const FstSearchParams& params) {
  if (this->epsilon_words_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without epsilon_words");
  }
  if (this->decoder_graph_ == nullptr) {
    return speech::Res(INITIALIZATION_ERROR,
                       "cannot initialize without a network object");
  }
  if (this->decoder_graph_->Start() < 0) {
    return speech::Res(INITIALIZATION_ERROR, "search network is empty");
  }
  const int32_t scale = this->score_cache_->IntegerScoreScale();
  if constexpr (std::is_same_v<S, int32_t>) {
    if (this->score_cache_->UsesIntegerScores() && scale > 1) {
      search_space_internal::WarnOnGraphBelowIntegerScale(this->decoder_graph_->fst(), scale);
    }
  }
  max_arcs_ = params.max_arcs();
  min_arcs_ = params.min_arcs();
  activate_with_lm_ = params.activate_with_lm();
  epsilon_prune_ = params.epsilon_prune();
  require_final_ = params.require_final();
  sentence_end_label_ = params.sentence_end_label();
  garbage_collect_interval_ = params.garbage_collect_interval();
  beam_ = Traits::Scale(params.local_beam(), scale);
  word_penalty_ = Traits::Scale(params.word_pen(), scale);
  state_penalty_ = Traits::Scale(params.state_pen(), scale);
  loop_penalty_ = Traits::Scale(params.loop_pen(), scale);
  next_penalty_ = Traits::Scale(params.next_pen(), scale);
  ilabel_sorted_ = this->decoder_graph_->IsInputLabelSorted();
  this->backtrace_->SetLatticeBeam(static_cast<float>(scale) *
                                   params.lattice_beam());
  speech::Res status = InitFromParams(params, static_cast<S>(scale));
  if (status.IsError()) return status;
  initialized_ = true;
  return speech::Res::OK();
}

template <typename G, typename S>
void BasicSearchSpace<G, S>::Reset() {
  CHECK(initialized_) << "Initialize() must be called before Reset()";
  Clear();
  current_frame_ = 0;
  active_arcs_ = 0;
  total_active_arcs_ = 0;
  frame_best_ = 0;
  offset_ = 0;
  previous_best_ = 0;
  const int32_t start = this->decoder_graph_->Start();
  Trace* trace = this->backtrace_->StartTrace(start);
  trace->cost = 0;
  AddStartToken(start, trace);
  if (this->inspector_ != nullptr) {
    this->inspector_->Reset();
    this->inspector_->StartFrame(0, 0);
    ReportFrameEnd(kInfinity, false);
  }
}

template <typename G, typename S>
void BasicSearchSpace<G, S>::ProcessFrame(const DecoderFrame& frame) {
  if (offset_ >= Traits::kOffsetInfinity || previous_best_ >= kInfinity) return;
  current_frame_ = frame.index();
  if (this->inspector_ != nullptr) {
    this->inspector_->StartFrame(frame.index(), frame.time());
  }
  BeginFrame();
  const S threshold =
      ComputeThreshold(active_arcs_, beam_ + state_penalty_, previous_best_);
  const int32_t n = ExpandEmitting(threshold);
  active_arcs_ = n;
  total_active_arcs_ += n;
  offset_ = Traits::SaturateOffset(offset_ + previous_best_);
  ++current_frame_;
  const S arc_end_threshold = beam_ - state_penalty_ + frame_best_;
  ExpandArcEnds(arc_end_threshold);
  ExpandEpsilons(arc_end_threshold);
  this->backtrace_->EndFrame();
  const bool gc = garbage_collect_interval_ != 0 && current_frame_ >= 2 &&
                  (current_frame_ - 1) % garbage_collect_interval_ == 0;
  if (this->inspector_ != nullptr) ReportFrameEnd(threshold, gc);
  if (gc) CollectGarbage();
  previous_best_ = frame_best_;
}

template <typename G, typename S>
void BasicSearchSpace<G, S>::ReportFrameEnd(S threshold,
                                            bool garbage_collected) {
  Inspector* inspector = this->inspector_;
  if (inspector->WantsSearchSpace()) WalkForInspector(inspector);
  FrameSummary summary;
  summary.best_cost = static_cast<float>(frame_best_ + offset_);
  summary.active_arcs = active_arcs_;
  summary.total_active_arcs = total_active_arcs_;
  summary.active_states = this->NumActiveStates();
  summary.garbage_collected = garbage_collected;
  summary.threshold = static_cast<float>(threshold);
  inspector->OnFrameSummary(summary);
  inspector->FinalizeFrame();
}

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_SEARCH_SPACE_H_
