// The hypotheses of the dual search and what both expansion strategies
// share: the hypothesis list, the pooled graph-state records, the blank
// (loop) and arc expansions of a hypothesis, the frame start and end with
// garbage collection, and the inspector report.
//
// A hypothesis pairs a label-model state with an FST graph state; its cost
// is the total cost of its token. Hypotheses and graph-state records are
// owned by the strategy, model states by the model state space and tokens by
// the backtrace; garbage collection keeps the three in step.
#ifndef SPEECH_DECODER2_CONTRIB_DUAL_SEARCH_STATE_EXPANSION_H_
#define SPEECH_DECODER2_CONTRIB_DUAL_SEARCH_STATE_EXPANSION_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/common/status.h"
#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/decoder_frame.h"
#include "speech/decoder2/epsilon_words.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/inspector.h"
#include "speech/decoder2/internal/score_histogram.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class DualDecoderGraph;
class ModelStateSpace;

inline constexpr float kDualInfinity = 1e20f;

// The end of the message for a label outside the model's labels `lowest` to
// `end` - 1: "is not a label of the model: it has 6 labels (0 to 5)".
std::string DualLabelRangeText(int lowest, int end);

// One record per FST state reached.
struct GraphState {
  int32_t state = -1;
  // The state has an input-epsilon arc (on an input-label-sorted graph only
  // the first arc is looked at).
  bool has_epsilon = false;
  bool keep = false;  // garbage-collection mark
  // The state's arcs, listed by the first walk over all of them, so that
  // later walks read them here instead of asking the graph again (the arcs
  // of a dynamic graph are computed on every request).
  bool arcs_listed = false;
  std::vector<nlp_fst::StdArc> arcs;
};

struct StateHyp {
  int heap_position = -1;     // in the frame heap; -1 when in none
  int closure_position = -1;  // in an epsilon-closure heap
  int model_state = -1;
  GraphState* graph_state = nullptr;
  Trace* token = nullptr;
  float cost = kDualInfinity;
  // Links of the hypothesis list.
  StateHyp* prev = nullptr;
  StateHyp* next = nullptr;
};

// Key of a (model state, FST state) pair.
inline uint64_t HypKey(int model_state, int32_t fst_state) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(model_state)) << 32) |
         static_cast<uint32_t>(fst_state);
}
inline uint64_t HypKey(const StateHyp* hyp) {
  return HypKey(hyp->model_state, hyp->graph_state->state);
}

// A min-heap of hypotheses on cost that keeps each one's position in the
// member Position (-1 while not in the heap). Each entry holds a copy of its
// hypothesis's cost, so that sifting compares within the heap's own array
// instead of loading every hypothesis it passes; the copy is taken at Push
// and renewed at MoveUp, which follows every change of a cost in the heap.
template <int StateHyp::*Position>
class HypHeap {
 public:
  bool Empty() const { return heap_.empty(); }
  int Size() const { return static_cast<int>(heap_.size()); }
  StateHyp* Top() const { return heap_.front().hyp; }
  float TopCost() const { return heap_.front().cost; }

  void Push(StateHyp* hyp) {
    heap_.push_back({hyp->cost, hyp});
    SiftUp(Size() - 1);
  }
  StateHyp* Pop() {
    StateHyp* top = heap_.front().hyp;
    top->*Position = -1;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) SiftDown(last);
    return top;
  }
  // After the cost of a hypothesis in the heap went down.
  void MoveUp(StateHyp* hyp) {
    const int i = hyp->*Position;
    heap_[i].cost = hyp->cost;
    SiftUp(i);
  }
  void Clear() {
    for (const Entry& entry : heap_) entry.hyp->*Position = -1;
    heap_.clear();
  }
  // Empties the heap without touching its hypotheses (their positions go
  // stale): for hypotheses that are freed right after.
  void Discard() { heap_.clear(); }

 private:
  struct Entry {
    float cost;
    StateHyp* hyp;
  };

  void Place(int i, const Entry& entry) {
    heap_[i] = entry;
    entry.hyp->*Position = i;
  }
  void SiftUp(int i) {
    const Entry entry = heap_[i];
    while (i > 0) {
      const int parent = (i - 1) / 2;
      if (!(entry.cost < heap_[parent].cost)) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, entry);
  }
  // Places `entry` from the root down, the root's place being free.
  void SiftDown(const Entry& entry) {
    int i = 0;
    const int n = Size();
    for (;;) {
      int child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].cost < heap_[child].cost) ++child;
      if (!(heap_[child].cost < entry.cost)) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, entry);
  }

  std::vector<Entry> heap_;
};

class SearchStateExpansion {
 public:
  // Every pointer is borrowed; backtrace, model and epsilon_words are
  // required (fatal). The histogram of label costs spans max_model_cost of
  // the DualSearchParams in histogram_buckets buckets, both of which must be
  // positive (fatal).
  SearchStateExpansion(const FstSearchParams& params, const DualDecoderGraph* graph,
                       ModelStateSpace* model, Backtrace* backtrace, Inspector* inspector,
                       const EpsilonWordSet* epsilon_words);
  virtual ~SearchStateExpansion();

  // Starts anew from one hypothesis (model state, FST state) at cost 0.
  void Reset(int model_state, int32_t fst_state);
  virtual void ProcessFrame(const DecoderFrame& frame) = 0;

  // The current hypotheses in list order.
  StateHyp* first_hyp() const { return first_; }
  int num_hyps() const { return num_hyps_; }
  int frame_index() const { return frame_; }
  float best_cost() const { return best_cost_; }
  // The first arc met whose input label the model lacks (a lazily expanded
  // graph is not walked before the search; it is checked as arcs are
  // taken); OK while there is none. Such an arc is not taken.
  const speech::Res& graph_status() const { return graph_status_; }

 protected:
  virtual void ResetStrategy() = 0;
  virtual void AddInitial(StateHyp* initial_state) = 0;
  // Keeps every live hypothesis, its model state, its graph state and its
  // token; frees the rest.
  virtual void CollectGarbage();
  virtual void AddHyp(StateHyp* hyp) = 0;

  void StartFrame(int frame_index, const DecoderFrame& frame);
  // Reports the frame, collects garbage when the frame is due for it and
  // ends the model's frame.
  void EndFrame(float bound);
  // Every garbage_collect_interval frames from frame 2 on.
  bool CollectionDue() const {
    return garbage_collect_interval_ != 0 && frame_ >= 2 && frame_ % garbage_collect_interval_ == 0;
  }
  void ReportToInspector(bool collecting, float bound);
  void MarkLive(StateHyp* hyp);

  // The blank of a hypothesis as a new hypothesis outside the list, or null
  // when the model prunes it.
  StateHyp* LoopHyp(StateHyp* hyp);
  // Expands every label arc of the hypothesis whose graph cost stays below
  // the bound; the new hypotheses are appended to the list.
  void ExpandArcs(StateHyp* hyp, float bound);
  bool ExpandArc(StateHyp* hyp, const nlp_fst::StdArc& arc);

  GraphState* GetGraphState(int32_t fst_state);
  StateHyp* NewHyp(int model_state, GraphState* graph_state);
  void FreeHyp(StateHyp* hyp);
  void Append(StateHyp* hyp);
  void Unlink(StateHyp* hyp);
  // Frees every hypothesis of the list.
  void ClearList();
  bool IsNoWordLabel(int32_t olabel) const { return IsNoWord(*epsilon_words_, olabel); }

  const nlp_fst::StdFst& fst() const { return *fst_; }

  // Configuration.
  float local_beam_;
  int32_t max_arcs_;
  int32_t max_labels_;
  float word_pen_;
  int32_t garbage_collect_interval_;
  bool traverse_all_arcs_;
  Backtrace* backtrace_;
  Inspector* inspector_;
  const EpsilonWordSet* epsilon_words_;
  const DualDecoderGraph* graph_;
  const nlp_fst::StdFst* fst_;
  bool ilabel_sorted_;
  ModelStateSpace* model_;
  // The labels the model takes (ModelStateSpace::Labels).
  int lowest_label_;
  int label_end_;
  std::unique_ptr<fst::MatcherBase<nlp_fst::StdArc>> matcher_;

  // Search state.
  float best_cost_ = 0;
  int frame_ = 0;
  int64_t running_total_ = 0;
  // The frame of the last collection (-1: none since Reset).
  int last_collection_ = -1;

 private:
  StateHyp* first_ = nullptr;
  StateHyp* last_ = nullptr;
  int num_hyps_ = 0;
  // The hypotheses appended since the list was last cleared, in list order
  // while none was unlinked: ClearList then frees them without walking the
  // list (one scattered load per hypothesis).
  std::vector<StateHyp*> appended_;
  bool unlinked_ = false;
  std::deque<StateHyp> hyp_storage_;
  std::vector<StateHyp*> free_hyps_;
  absl::flat_hash_map<int32_t, GraphState*> graph_states_;
  std::deque<GraphState> graph_state_storage_;
  std::vector<GraphState*> free_graph_states_;
  ScoreHistogram<float> histogram_;
  std::vector<float> costs_;
  speech::Res graph_status_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_CONTRIB_DUAL_SEARCH_STATE_EXPANSION_H_
